'''Stops a process, has the BlueZ test peer send while it is stopped, resumes it.

    while_stopped.py PID STEP...

Each STEP is "notify,PATH,FIRST,COUNT,SIZE" (COUNT values of SIZE bytes on
the characteristic PATH, numbered big-endian in their first 4 bytes from
FIRST on, in one Notify call) or "drop,PATH" (DropLink of the device). The
peer emits each call's signals before it answers, so when the process is
resumed everything is already waiting for it on the bus: its client takes
one backlog, as it would after a stall. The process is resumed whatever
happens here.
'''

import os
import signal
import sys

import dbus


def main():
    pid = int(sys.argv[1])
    bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
    control = dbus.Interface(bus.get_object(os.environ['CORVEL_TEST_PEER'], '/org/corvel/TestPeer'),
                             'org.corvel.TestPeer1')
    os.kill(pid, signal.SIGSTOP)
    try:
        for step in sys.argv[2:]:
            fields = step.split(',')
            if fields[0] == 'notify':
                path, first, count, size = fields[1], int(fields[2]), int(fields[3]), int(fields[4])
                values = [dbus.ByteArray(n.to_bytes(4, 'big') + b'\x5a' * (size - 4))
                          for n in range(first, first + count)]
                control.Notify(dbus.ObjectPath(path), values, timeout=30)
            elif fields[0] == 'drop':
                control.DropLink(dbus.ObjectPath(fields[1]), timeout=30)
            else:
                raise ValueError(step)
    finally:
        os.kill(pid, signal.SIGCONT)


if __name__ == '__main__':
    main()
