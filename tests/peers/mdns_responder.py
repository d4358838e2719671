"""An mDNS responder for the discovery tests: Debian's python3-zeroconf publishing services.

Run under Debian's /usr/bin/python3 inside a network namespace of the test's own. Reads commands,
one JSON object a line, from standard input and answers each with a line "ok" (or "error: ...")
on standard output; it exits at the end of its input, saying goodbye for every service.

  {"op": "register", "name": "Cap A", "port": 9000, "addresses": ["10.0.0.2", "fd00::2"],
   "txt": {"model": "M1", "sn": "A123"}, "host": "cap-a.local."}
  {"op": "update", ...the same fields...}
  {"op": "unregister", "name": "Cap A"}

TXT values: a text, null for a key without a value, or {"hex": "fffe"} for raw bytes.
A registered service is announced at once, without probing for name conflicts first (the tests
choose their names; probing would cost most of a second per service). "quiet": true on register
publishes it without announcing it: it is only found by asking. "unregister" says goodbye.
"""
import asyncio
import json
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf
from zeroconf.const import _REGISTER_TIME

SERVICE_TYPE = "_korvane-eeg._tcp.local."


def txt_value(v):
    if v is None:
        return None
    if isinstance(v, dict):
        return bytes.fromhex(v["hex"])
    return v.encode()


def service_info(cmd):
    name = cmd["name"] + "." + SERVICE_TYPE
    host = cmd.get("host") or cmd["name"].replace(" ", "-").lower() + ".local."
    props = {k.encode(): txt_value(v) for k, v in cmd.get("txt", {}).items()}
    return ServiceInfo(SERVICE_TYPE, name, port=cmd["port"], properties=props, server=host,
                       parsed_addresses=cmd.get("addresses", []))


def main():
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    infos = {}
    announcing = {}  # name -> the task announcing it

    def quieten(name):
        """Ends the announcements of `name` that are still due."""
        task = announcing.pop(name, None)
        if task:
            zc.loop.call_soon_threadsafe(task.cancel)
    try:
        print("ready", flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            cmd = json.loads(line)
            try:
                op = cmd["op"]
                if op == "register":
                    info = service_info(cmd)

                    async def add(info=info, announce=not cmd.get("quiet")):
                        zc.registry.async_add(info)
                        if announce:  # in the background, the first announcement at once
                            return asyncio.ensure_future(zc._async_broadcast_service(info, _REGISTER_TIME, None))

                    quieten(cmd["name"])
                    task = asyncio.run_coroutine_threadsafe(add(), zc.loop).result(10)
                    if task:
                        announcing[cmd["name"]] = task
                    infos[cmd["name"]] = info
                elif op == "update":
                    quieten(cmd["name"])
                    info = service_info(cmd)
                    zc.update_service(info)
                    infos[cmd["name"]] = info
                elif op == "unregister":
                    quieten(cmd["name"])
                    zc.unregister_service(infos.pop(cmd["name"]))
                else:
                    raise ValueError(f"unknown op {op}")
                print("ok", flush=True)
            except Exception as e:  # reported to the test, which fails on it
                print(f"error: {type(e).__name__}: {e}", flush=True)
    finally:
        zc.unregister_all_services()
        zc.close()


if __name__ == "__main__":
    main()
