#!/usr/bin/env python3
"""A phone that pairs: sends one pair_request and prints the reply.

Usage: phone.py HOST PORT PAIRING_TOKEN DEVICE_NAME
"""
import json
import sys

import websocket


def main():
    host, port, token, name = sys.argv[1:5]
    ws = websocket.create_connection(f"ws://{host}:{port}/", timeout=10)
    try:
        ws.send(json.dumps({"v": 1, "id": "pair", "type": "pair_request",
                            "payload": {"pairingToken": token,
                                        "mobileDevice": {"name": name, "platform": "android",
                                                         "appVersion": "1.0.0"}}}))
        print(ws.recv())
    finally:
        ws.close()


if __name__ == "__main__":
    main()
