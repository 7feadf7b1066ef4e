// Writes one diagnostic line and one system-log line through corvel::Log,
// changes CORVEL_LOG (to "stdout" when it was "off", else to "off"), and
// writes one more line: the destination must not follow the change.
//
// The system log is this program's own syslog(): defined here, it takes the
// place of the C library's for the statically linked logging unit, and writes
// "syslog: <line>" to standard error, so that a test sees what would have
// reached the system log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"

namespace {

void writeSystemLine(const char* format, va_list arguments) {
    std::fputs("syslog: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
    (void)priority;
    va_list arguments;
    va_start(arguments, format);
    writeSystemLine(format, arguments);
    va_end(arguments);
}

// The name a fortified build of the C library headers calls instead.
extern "C" void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)priority;
    (void)flag;
    va_list arguments;
    va_start(arguments, format);
    writeSystemLine(format, arguments);
    va_end(arguments);
}

int main() {
    corvel::Log::line("a line");
    corvel::Log::system("a system line");
    const char* value = std::getenv("CORVEL_LOG");
    setenv("CORVEL_LOG", value != nullptr && std::strcmp(value, "off") == 0 ? "stdout" : "off", 1);
    corvel::Log::line("after the change");
    return 0;
}
