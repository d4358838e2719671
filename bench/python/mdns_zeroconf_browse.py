"""The reference browser for bench_mdns.py: Debian's python3-zeroconf finding the cap's service.

Run under /usr/bin/python3 in the benchmark's namespace. Prints the seconds from creating the
browser (its sockets included) to the first service resolved with an address."""
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_korvane-eeg._tcp.local."

found = threading.Event()


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=5000)
        if info and info.parsed_addresses():
            found.set()


start = time.monotonic()
zc = Zeroconf(ip_version=IPVersion.V4Only)
browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
ok = found.wait(30)
elapsed = time.monotonic() - start
browser.cancel()
zc.close()
print(elapsed if ok else "timeout", flush=True)
