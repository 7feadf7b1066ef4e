#ifndef CORVEL_HEADER_C_H
#define CORVEL_HEADER_C_H

/* Functions of corvel_header_c.c, a unit compiled as C against the public headers. */

#ifdef __cplusplus
extern "C" {
#endif

/* How many of the 42 exported functions the C unit could take, with their exact C types. */
int corvel_c_exported_count(void);
/* __GetInstance called the way a C host with a raw one-byte flag calls it. */
void* corvel_c_instance_with_radio_byte(const char* name, unsigned char radio);

#ifdef __cplusplus
}
#endif

#endif
