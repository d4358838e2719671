"""A first look at tevo_proto_sdk: import it with logging on and show what it offers."""
import logging

logging.basicConfig(level=logging.DEBUG, format="%(levelname)-7s %(name)s: %(message)s")

import tevo_proto_sdk as sdk  # noqa: E402


def show(title, module):
    print(f"\n{title}")
    for name in module.__all__:
        obj = getattr(module, name)
        sig = getattr(obj, "__text_signature__", None)
        kind = "class" if isinstance(obj, type) else "module" if name in ("ble", "eeg_cap") else "function"
        print(f"  {kind:8} {name}{sig or ''}")


show("tevo_proto_sdk", sdk)
show("tevo_proto_sdk.ble", sdk.ble)
show("tevo_proto_sdk.eeg_cap", sdk.eeg_cap)
print("\nfamily of the EEG cap:", sdk.MsgType.Halvard, "=", int(sdk.MsgType.Halvard))
print("get_bytes():", sdk.get_bytes())
