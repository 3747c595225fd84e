"""The page in the agent's own window (WebKitGTK): every screen and both
dialogs in English, Turkish and Japanese, saved as screenshots for people to
look at, and the QR codes on screen whenever Home, Pair Phone or the
mobile-app dialog is shown again.

Usage (inside a network namespace with its loopback up, so the agent's port
stays inside it):
    webkit_page_test.py <agent binary> <screenshot folder> [case...]
Each case named runs alone with an agent of its own (every case when none is).

Uses the desktop test's private X display, session bus and window manager and
its WebDriver session on the agent's window. Exits 77 when Xvfb cannot run.
"""

import base64
import os
import struct
import sys
import time
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "integration", "shell"))
import shell_test as desktop  # noqa: E402
import agent as agent_module  # noqa: E402
from cases import registry, run_cases, selected  # noqa: E402

TESTS, test = registry()
TABS = ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"]


def png_rows(data):
    """Width, bytes per pixel and the unfiltered rows of an 8-bit RGB(A) PNG."""
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
        elif kind == b"IDAT":
            idat += body
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, bpp, rows


class Window:
    """The agent's window, driven through WebDriver."""

    def __init__(self, driven, folder):
        self.driven = driven
        self.folder = folder

    def run(self, script, *args):
        return self.driven.run(script, *args)

    def screenshot(self, name=None):
        png = base64.b64decode(self.driven.call("GET", self.driven.path("/screenshot")))
        if name:
            with open(os.path.join(self.folder, name + ".png"), "wb") as f:
                f.write(png)
        return png

    def click(self, selector):
        self.run("document.querySelector(arguments[0]).click(); window.scrollTo(0, 0)", selector)

    def show_tab(self, tab):
        self.click('[data-tab="%s"]' % tab)
        desktop.wait_until(lambda: self.run("return document.body.dataset.activeTab") == tab, "the tab " + tab)

    def load(self, locale):
        """Reloads the page in `locale` and waits until its start is over: its
        first read ends with the log list, and the stored tab is shown right
        after it."""
        self.run("window.__before = true; localStorage.setItem('kelvaro.localePreference', arguments[0]);"
                 "location.reload()", locale)
        desktop.wait_until(lambda: self.run_across_reload(
            "return window.__before === undefined && document.documentElement.lang === arguments[0]"
            " && document.querySelector('#log-list > li') !== null", locale), "the page in " + locale)

    def run_across_reload(self, script, *args):
        """The script's result, or None when the document it ran in was
        unloaded before it answered."""
        try:
            return self.run(script, *args)
        except AssertionError as error:
            if "no such frame" in str(error):
                return None
            raise

    def code_appears(self, canvas_id, name=None):
        """Whether the canvas comes to show its code on screen (repainting
        takes its time on a loaded machine; the bound only ends a hang)."""
        deadline = time.time() + desktop.WINDOW_PATIENCE
        while True:
            if self.code_shown(canvas_id, self.screenshot(name)):
                return True
            if time.time() > deadline:
                return False
            time.sleep(0.1)

    def code_shown(self, canvas_id, png):
        """Whether the screenshot shows the canvas holding a QR code: dark
        modules over at least a fifth of its box."""
        x, y, size = self.run("const box = document.getElementById(arguments[0]).getBoundingClientRect();"
                              "return [box.x, box.y, box.width].map(Math.round)", canvas_id)
        width, bpp, rows = png_rows(png)
        dark = sum(1 for row in rows[y:y + size] for i in range(x, min(x + size, width)) if row[i * bpp] < 80)
        return dark > size * size // 5


@test
def every_screen_in_three_languages(window):
    failures = []
    for locale in ["en", "tr", "ja"]:
        window.load(locale)
        for tab in TABS:
            window.show_tab(tab)
            canvas = {"dashboard": "home-pairing-qr", "pairing": "pairing-qr"}.get(tab)
            if canvas:
                if not window.code_appears(canvas, "%s-%s" % (locale, tab)):
                    failures.append("%s %s: no QR code on screen" % (locale, tab))
            else:
                time.sleep(0.3)  # for the picture only
                window.screenshot("%s-%s" % (locale, tab))
        for _ in range(2):
            window.show_tab("dashboard")
            window.click("#open-mobile-download")
            if not window.code_appears("app-store-qr", "%s-mobile-app-dialog" % locale):
                failures.append("%s: no QR code in the mobile-app dialog" % locale)
            window.click("#close-mobile-download")
        window.show_tab("devices")
        window.click('#device-list button[data-action="revoke"]')
        time.sleep(0.3)
        window.screenshot("%s-confirmation-dialog" % locale)
        window.click("#confirmation-cancel")
    assert not failures, failures


@test
def codes_drawn_on_returning_to_home(window):
    """The web view can show a canvas blank after its view was hidden and
    shown again; the code must be there at once, not after the next read."""
    window.load("en")
    blank = []
    for step in range(8):
        window.show_tab(["devices", "settings", "pairing"][step % 3])
        time.sleep(0.2)
        window.show_tab("dashboard")
        time.sleep(0.3)
        if not window.code_shown("home-pairing-qr", window.screenshot()):
            blank.append(step)
    assert not blank, "Home showed no QR code after returning, at steps %s" % blank


@test
def simple_home(window):
    kind, text = window.driven.invoke("update_desktop_settings", {"patch": {"userExperienceMode": "simple"}})
    assert kind == "ok", text
    for locale in ["en", "tr", "ja"]:
        window.load(locale)
        window.show_tab("dashboard")
        assert window.code_appears("home-pairing-qr", "%s-simple-home" % locale), locale


def main():
    binary, folder = os.path.realpath(sys.argv[1]), sys.argv[2]
    cases = selected(TESTS, sys.argv[3:])
    os.makedirs(folder, exist_ok=True)
    desktop.become_subreaper()
    if not desktop.DESKTOP.start():
        print("SKIP: Xvfb cannot run here")
        return 77
    agent_module.DISPLAY = desktop.DESKTOP.display
    agent = desktop.desktop_agent(binary, startHidden=False, autostartEnabled=False, userExperienceMode="internalQa")
    failures = 0
    driven = None
    try:
        driven = desktop.Driven(agent)
        agent.wait_for_line("WebSocket server listening on 0.0.0.0:8711")
        phone = agent_module.Phone()
        assert phone.pair(agent.token, name="Kitchen phone").get("ok")
        window = Window(driven, folder)
        failures = run_cases(cases, lambda case: case(window))
    finally:
        if driven:
            driven.close()
        # Every program started here (the agent, WebKit's helpers) has ended
        # before the desktop goes.
        desktop.end_leftovers({proc.pid for proc in desktop.DESKTOP.procs + [desktop.DESKTOP.tray_host] if proc})
        desktop.cleanup(agent)
        desktop.DESKTOP.stop()
    print("%d failed; screenshots in %s" % (failures, folder))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
