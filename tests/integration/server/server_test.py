"""End-to-end checks of the command server against the built agent.

Usage (inside a network namespace with its loopback up):
    server_test.py <path-to-agent-binary> [case...]
"""

import json
import socket
import sys
import threading
import time

import websocket

import agent as agent_module
from agent import Agent, Phone, FOCUS_ID, PATIENCE, run_tests, start_xvfb, stop_xvfb  # noqa: F401 - bench/ imports start_xvfb from here
from cases import registry

TESTS, test = registry()


def assert_error(reply, code, message=None, id="c1"):
    assert reply["type"] == "error" and reply["ok"] is False, reply
    assert reply["code"] == code, reply
    if message is not None:
        assert reply["message"] == message, reply
    if id is None:
        assert "id" not in reply, reply
    else:
        assert reply.get("id") == id, reply


def paired_phone(agent):
    phone = Phone()
    reply = phone.pair(agent.token)
    assert reply["ok"] is True, reply
    return phone


@test
def refused_frames_get_one_error_reply_each(agent):
    phone = Phone()
    cases = [
        # (frame, code, message)
        ("not json", "invalid_message", "Malformed JSON message: expected ident at line 1 column 2"),
        ("", "invalid_message", "Malformed JSON message: EOF while parsing a value at line 1 column 0"),
        ('{"v":2,"id":"a","type":"nope"}', "invalid_message", "Unsupported protocol version: 2"),
        ('{"v":1,"id":"a","type":"Ping"}', "unsupported_command", "Unsupported command: Ping"),
        ('{"v":1,"id":"a"}', "invalid_message",
         "Malformed JSON message: missing field `type` at line 1 column 16"),
    ]
    for frame, code, message in cases:
        assert_error(phone.call(frame), code, message, id=None)
    # The refusals never made the connection ready: no focus event yet.
    assert phone.events == [] and phone.expect_silence(0.8)
    agent.wait_for_line("Rejected malformed message: Unsupported command: Ping")
    phone.close()


@test
def missing_and_wrong_credentials_are_refused(agent):
    phone = Phone()
    frame = {"v": 1, "id": "c1", "type": "ping"}
    assert_error(phone.call(frame), "missing_device_id", "Command requires a trusted device id.")
    assert_error(phone.call(dict(frame, deviceId="  ")), "missing_device_id")
    assert_error(phone.call(dict(frame, deviceId="device-1", authToken=" ")), "missing_auth_token",
                 "Command requires a trusted device auth token.")
    assert_error(phone.call(dict(frame, deviceId="unknown-device-id", authToken="whatever-token")),
                 "invalid_auth_token", "Invalid trusted device auth token.")
    paired = paired_phone(agent)
    assert_error(phone.call(dict(frame, deviceId=paired.device_id, authToken="wrong-token-123")),
                 "invalid_auth_token")
    # Ids and tokens appear only masked.
    agent.wait_for_line("Rejected invalid auth for device_id=unkn...e-id auth_token=what...oken")
    assert paired.auth_token not in "\n".join(agent.log())
    phone.close()
    paired.close()


@test
def pairing_by_token_then_commands_and_one_focus_event(agent):
    phone = Phone()
    reply = phone.pair(agent.token)
    assert reply["type"] == "pair_response" and reply["ok"] is True, reply
    assert list(reply) == ["v", "id", "type", "ok", "message", "deviceId", "authToken", "desktop", "connection"]
    assert reply["message"] == "Pairing successful"
    assert reply["desktop"] == {"name": "it-desktop", "platform": "windows"}, reply
    assert reply["connection"]["port"] == 8711
    assert len(reply["authToken"]) == 32 and len(reply["deviceId"]) == 36
    # The event follows the first successful reply.
    event = phone.recv_json()
    assert event == {"v": 1, "id": FOCUS_ID, "type": "text_input_focus_changed", "ok": True,
                     "message": "Text input focus changed",
                     "details": {"focused": False, "permissionStatus": "unknown", "role": None,
                                 "source": "unsupported_platform", "subrole": None, "supported": False}}, event
    ack = phone.command("ping")
    assert ack == {"v": 1, "id": "c1", "type": "ack", "ok": True, "message": "Command accepted",
                   "details": {"message": "pong"}}, ack
    # Only one event per connection, however long it stays open.
    assert phone.expect_silence(1.5)
    assert phone.command("ping")["ok"] is True
    assert phone.events == []
    devices = agent.trusted_devices()
    assert devices[phone.device_id]["displayName"] == "Test Phone"
    assert devices[phone.device_id]["platform"] == "android"
    assert phone.auth_token not in json.dumps(devices)
    phone.close()


@test
def pairing_refusals_and_manual_code_rate_limit(agent):
    phone = Phone()
    bad = phone.call({"v": 1, "id": "p", "type": "pair_request", "payload": {"mobileDevice": {"name": "x"}}})
    assert bad["type"] == "pair_response" and bad["ok"] is False and bad["code"] == "invalid_message", bad
    assert "pairingToken" in bad["message"], bad
    # Malformed codes are not counted.
    for _ in range(6):
        reply = phone.pair("12345")
        assert reply["code"] == "invalid_pairing_token", reply
    codes = [phone.pair("00000%d" % i)["code"] for i in range(5)]
    # One of the five may hit the real code; the chance is negligible.
    assert codes == ["invalid_pairing_token"] * 4 + ["pairing_rate_limited"], codes
    assert phone.pair("000009")["message"] == "too many manual pairing attempts; try again in one minute"
    # The token still pairs during the lock-out.
    assert phone.pair(agent.token)["ok"] is True
    agent.wait_for_line("Pair request rejected code=pairing_rate_limited token=****")
    phone.close()


@test
def action_commands_through_the_native_adapter_without_input_injection(agent):
    # A display without the XTest extension: the window opens, every injection fails.
    xvfb, display = start_xvfb("-extension", "XTEST")
    assert xvfb is not None, "a second Xvfb did not start"
    agent.stop()
    plain = Agent(agent.binary, token=agent.token, extra_env={"DISPLAY": display})
    try:
        plain.start()
        check_failed_injections(plain)
    finally:
        plain.cleanup()
        stop_xvfb(xvfb)
        agent.start()


def check_failed_injections(agent):
    phone = paired_phone(agent)
    actions = [
        ("pointer_move", {"dx": 3, "dy": -2}),
        ("mouse_click", {"button": "left"}),
        ("scroll", {"dy": 1}),
        ("keyboard_text", {"text": "hi"}),
        ("keyboard_shortcut", {"keys": ["ctrl", "c"]}),
        ("media_command", {"command": "play_pause"}),
        ("browser_action", {"action": "back"}),
    ]
    for kind, payload in actions:
        reply = phone.command(kind, payload, id=kind)
        # No injection: it fails, reported as the adapter's failure.
        assert reply["ok"] is False and reply["type"] == "error", (kind, reply)
        assert reply["details"]["action"], (kind, reply)
        assert reply["details"]["ok"] is False and reply["details"]["code"] == reply["code"], reply
    reply = phone.command("keyboard_text", {}, id="k")
    assert_error(reply, "invalid_payload", "missing field `text`", id="k")
    assert reply["details"] == {"action": "keyboard_text", "adapter": "unknown", "code": "invalid_payload",
                                "message": "missing field `text`", "ok": False}, reply
    phone.close()


@test
def remote_input_switch_is_persisted_and_gates_actions(agent):
    phone = paired_phone(agent)
    reply = phone.command("remote_input_set_enabled", {"enabled": False})
    assert reply["type"] == "ack" and reply["ok"] is True, reply
    assert agent.settings()["remoteInputEnabled"] is False
    reply = phone.command("pointer_move", {"dx": 1, "dy": 1}, id="m")
    assert_error(reply, "remote_input_disabled", id="m")
    agent.wait_for_line("Rejected command id=m type=pointer_move reason=")
    # ping needs no adapter.
    assert phone.command("ping")["details"] == {"message": "pong"}
    assert phone.command("remote_input_set_enabled", {"enabled": True})["ok"] is True
    assert agent.settings()["remoteInputEnabled"] is True
    phone.close()


@test
def health_diagnostics_and_app_list(agent):
    phone = paired_phone(agent)
    health = phone.command("health_check", id="h")
    assert health["type"] == "health_response" and health["message"] == "Health check passed", health
    assert health["details"]["trustedDevice"] == {"status": "valid"}, health
    assert health["details"]["settings"]["discoveryEnabled"] is False, health
    diag = phone.command("diagnostics_request", {"checks": ["a", "b"]}, id="d")
    assert diag["type"] == "diagnostics_response" and diag["message"] == "Diagnostics complete", diag
    assert diag["details"]["checks"] == ["a", "b"], diag
    diag = phone.command("diagnostics_request", {"checks": "nope"}, id="d2")
    assert diag["ok"] is True and diag["details"]["checks"] == [], diag
    apps = phone.command("request_apps", id="r")
    assert apps["type"] == "ack" and apps["message"] == "Installed apps listed", apps
    assert isinstance(apps["details"]["apps"], list), apps
    phone.close()


@test
def binary_and_ping_frames_get_no_reply(agent):
    phone = paired_phone(agent)
    assert phone.recv_json()["id"] == FOCUS_ID
    phone.ws.send_binary(b"\x01\x02")
    phone.ws.ping("hello")
    opcode, data = phone.ws.recv_data(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_PONG and data == b"hello", (opcode, data)
    assert phone.command("ping", id="after")["id"] == "after"
    phone.close()


@test
def text_frame_that_is_not_utf8_ends_only_that_connection(agent):
    bystander = paired_phone(agent)
    phone = Phone()
    port = phone.ws.sock.getsockname()[1]
    phone.ws.send(b"\xff\xfe", opcode=websocket.ABNF.OPCODE_TEXT)
    # The WebSocket layer refuses the frame with a close frame of its own and
    # ends the connection once the phone answers it.
    opcode, data = phone.ws.recv_data(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE, (opcode, data)
    agent.wait_for_line("Client disconnected: 127.0.0.1:%d" % port)
    agent.wait_for_line("WebSocket client 127.0.0.1:%d error: " % port)
    assert bystander.command("ping")["ok"] is True
    bystander.close()


@test
def plain_http_and_any_path_or_origin(agent):
    sock = socket.create_connection(("127.0.0.1", 8711))
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    sock.settimeout(5)
    sock.recv(4096)
    sock.close()
    phone = Phone("/some/other/path?q=1", headers=["Origin: http://evil.example"])
    assert phone.call('{"type":"ping"}')["code"] == "missing_device_id"
    phone.close()


@test
def many_phones_at_once_from_one_address(agent):
    # Phones behind one address (a NAT, a test rig) that all connect before
    # any of them sends its first command.
    phones = [paired_phone(agent) for _ in range(3)]
    for phone in phones:
        phone.close()
    connected = [Phone() for _ in range(100)]
    errors = []

    def run(index):
        try:
            phone = connected[index]
            phone.device_id, phone.auth_token = phones[index % 3].device_id, phones[index % 3].auth_token
            for n in range(20):
                phone.send({"v": 1, "id": "%d-%d" % (index, n), "type": "ping",
                            "deviceId": phone.device_id, "authToken": phone.auth_token})
            ids = [phone.reply()["id"] for _ in range(20)]
            assert ids == ["%d-%d" % (index, n) for n in range(20)], ids
            phone.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append("%d: %r" % (index, e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(connected))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


@test
def revoked_device_is_refused_after_restart(agent):
    phone = paired_phone(agent)
    phone.close()
    agent.stop()
    devices = agent.trusted_devices()
    devices[phone.device_id]["revoked"] = True
    agent.write_trusted_devices(devices)
    agent.start()
    again = Phone()
    again.device_id, again.auth_token = phone.device_id, phone.auth_token
    assert_error(again.command("ping"), "revoked_device", "Device was revoked.")
    again.close()


@test
def port_taken_by_another_process_is_a_port_conflict(agent):
    second = Agent(agent.binary, token=agent.token).launch()
    try:
        second.wait_for_line("Port 8711 is already in use. Another Kelvaro instance may already be running. (")
        second.wait_for_line("WebSocket server stopped: Port 8711 is already in use.")
    finally:
        second.cleanup()
    # The first agent still serves.
    phone = Phone()
    assert phone.call('{"type":"ping"}')["code"] == "missing_device_id"
    phone.close()


@test
def a_last_seen_refresh_is_on_disk_once_the_agent_has_stopped(agent):
    import hashlib
    device = "11111111-2222-4333-8444-555555555555"
    token = "refresh-token-0123456789"
    agent.stop()
    devices = agent.trusted_devices()
    devices[device] = {"deviceId": device, "displayName": "Returning Phone", "platform": "ios",
                       "authTokenHash": hashlib.sha256(token.encode()).hexdigest(),
                       "createdAt": 1, "lastSeenAt": 1, "revoked": False}
    agent.write_trusted_devices(devices)
    agent.start()
    try:
        phone = Phone()
        phone.device_id, phone.auth_token = device, token
        before = int(time.time() * 1000)
        assert phone.command("ping")["ok"] is True
        phone.close()
        # Stopped at once: the refresh is written in the background, and the
        # agent writes what is pending before it ends.
        agent.stop()
        assert agent.proc.returncode == 0, agent.proc.returncode
        seen = agent.trusted_devices()[device]["lastSeenAt"]
        assert seen >= before - 1000, (seen, before)
    finally:
        agent.start()


def pointer_position(display):
    import subprocess
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env={"DISPLAY": display},
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


@test
def native_adapter_injects_on_a_display(agent):
    import subprocess
    display = agent_module.DISPLAY
    subprocess.run(["xdotool", "mousemove", "100", "100"], env={"DISPLAY": display}, check=True)
    phone = paired_phone(agent)
    # The first injection opens the agent's display connection: a few X
    # round trips that a loaded machine may stretch well past a usual reply.
    reply = phone.command("pointer_move", {"dx": 10, "dy": 5}, id="m", timeout=2 * PATIENCE)
    assert reply["type"] == "ack" and reply["details"]["nativeInjection"] is True, reply
    assert reply["details"]["adapter"] == "native", reply
    x, y = pointer_position(display)
    assert x > 100 and y > 100, (x, y)
    for kind, payload in [("mouse_click", {"button": "left"}), ("scroll", {"dy": -1}),
                          ("keyboard_text", {"text": "hi"}), ("keyboard_shortcut", {"keys": ["ctrl", "a"]})]:
        reply = phone.command(kind, payload, id=kind)
        assert reply["type"] == "ack", (kind, reply)
    phone.close()


def main():
    return run_tests(TESTS, sys.argv[1], names=sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
