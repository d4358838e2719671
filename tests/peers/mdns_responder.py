"""An mDNS responder for the discovery tests: Debian's python3-zeroconf publishing services.

Run under Debian's /usr/bin/python3 inside a network namespace of the test's own. Reads commands,
one JSON object a line, from standard input and answers each with a line "ok" (or "error: ...")
on standard output; it exits at the end of its input, saying goodbye for every service.

  {"op": "register", "name": "Cap A", "port": 9000, "addresses": ["10.0.0.2", "fd00::2"],
   "txt": {"model": "M1", "sn": "A123"}, "host": "cap-a.local."}
  {"op": "update", ...the same fields...}
  {"op": "unregister", "name": "Cap A"}

TXT values: a text, null for a key without a value, or {"hex": "fffe"} for raw bytes.
"quiet": true on register publishes the service without announcing it: it is only found by asking.
"""
import asyncio
import json
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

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
    try:
        print("ready", flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            cmd = json.loads(line)
            try:
                op = cmd["op"]
                if op == "register" and cmd.get("quiet"):
                    info = service_info(cmd)

                    async def add(info=info):
                        zc.registry.async_add(info)

                    asyncio.run_coroutine_threadsafe(add(), zc.loop).result(10)
                    infos[cmd["name"]] = info
                elif op == "register":
                    info = service_info(cmd)
                    zc.register_service(info, allow_name_change=False)
                    infos[cmd["name"]] = info
                elif op == "update":
                    info = service_info(cmd)
                    zc.update_service(info)
                    infos[cmd["name"]] = info
                elif op == "unregister":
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
