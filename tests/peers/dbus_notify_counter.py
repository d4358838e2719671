"""Counts one GATT characteristic's notifications with python-dbus alone (Debian's python3).

    dbus_notify_counter.py BUS_ADDRESS CHARACTERISTIC_PATH EXPECTED [IDLE_SECONDS]

Subscribes with its own StartNotify session, prints READY, then counts PropertiesChanged signals
that carry a Value for that characteristic. Ends when EXPECTED arrived or nothing came for
IDLE_SECONDS, and prints {"count", "first", "last", "rss_kb_ready", "max_rss_kb", "cpu_s"} as
JSON (time.monotonic() of the first and last notification, comparable with other processes on the
machine; the resident size when it was ready and the peak; the process's CPU seconds from READY
until the count ended). The reference side of the BLE
notification benchmark.
"""
import json
import resource
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

PROPS_IFACE = 'org.freedesktop.DBus.Properties'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'


def rss_kb():
    with open('/proc/self/status') as f:
        return next(int(line.split()[1]) for line in f if line.startswith('VmRSS:'))


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    address, char, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    loop = GLib.MainLoop()
    state = {'count': 0, 'first': None, 'last': None, 'seen': time.monotonic()}

    def on_changed(iface, changed, _invalidated):
        if iface != CHAR_IFACE or 'Value' not in changed:
            return
        now = time.monotonic()
        if state['first'] is None:
            state['first'] = now
        state['last'] = now
        state['seen'] = now
        state['count'] += 1
        if state['count'] >= expected:
            loop.quit()

    def check_idle():
        if time.monotonic() - state['seen'] > idle:
            loop.quit()
            return False
        return True

    bus.add_signal_receiver(on_changed, signal_name='PropertiesChanged', dbus_interface=PROPS_IFACE,
                            path=char, bus_name='org.bluez', byte_arrays=True)
    bus.call_blocking('org.bluez', char, CHAR_IFACE, 'StartNotify', '', ())
    rss_kb_ready = rss_kb()
    cpu_ready = cpu_seconds()
    print('READY', flush=True)
    state['seen'] = time.monotonic()
    GLib.timeout_add(100, check_idle)
    if expected > 0:
        loop.run()
    cpu_s = cpu_seconds() - cpu_ready
    try:
        bus.call_blocking('org.bluez', char, CHAR_IFACE, 'StopNotify', '', ())
    except dbus.exceptions.DBusException:
        pass  # the device may be gone already: the count is what matters
    print(json.dumps({'count': state['count'], 'first': state['first'], 'last': state['last'],
                      'rss_kb_ready': rss_kb_ready,
                      'max_rss_kb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      'cpu_s': cpu_s}), flush=True)


if __name__ == '__main__':
    main()
