"""The page in the agent's own window (WebKitGTK): every screen and both
dialogs in English, Turkish and Japanese, saved as screenshots for people to
look at, the QR codes on screen whenever Home, Pair Phone or the mobile-app
dialog is shown again, axe-core's accessibility rules, and the keyboard as
this engine delivers it (the focus ring, Tab and Shift+Tab in the dialogs).

Usage (inside a network namespace with its loopback up, so the agent's port
stays inside it):
    webkit_page_test.py <agent binary> <screenshot folder> [case ...]

Each case sets the mode and language it needs, so any of them can run alone;
each case named runs alone with an agent of its own (every case when none is).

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

# WebDriver's names for the keys used here.
KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Escape": "\ue00c", "Shift": "\ue008", "Home": "\ue011", "End": "\ue010",
        "ArrowLeft": "\ue012", "ArrowRight": "\ue014"}

# The focused element as a record: its name (id, or tag and action), whether
# it shows the page's 2 px #ffcf43 focus ring, whether it is on screen, and the
# dialog it is in.
FOCUSED = """
    const element = document.activeElement;
    if (!element || element === document.body) return null;
    const style = getComputedStyle(element);
    const box = element.getBoundingClientRect();
    return {
      name: element.id || `${element.tagName.toLowerCase()}:${element.dataset.tab ?? element.dataset.action ?? ""}`,
      ring: style.outlineStyle === "solid" && style.outlineWidth === "2px" && style.outlineColor === "rgb(255, 207, 67)",
      shown: box.width > 0 && box.height > 0 && box.bottom > 0 && box.top < window.innerHeight,
      dialog: element.closest(".dialog-backdrop")?.id ?? null,
    };
"""

# The Tab stops of a dialog, in order, as the page's own dialog handling
# counts them.
DIALOG_STOPS = """
    const focusable = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
    return [...document.getElementById(arguments[0]).querySelectorAll(focusable)]
      .filter((element) => !element.disabled && element.getClientRects().length > 0)
      .map((element) => element.id || `${element.tagName.toLowerCase()}:${element.dataset.action ?? ""}`);
"""

AXE = os.path.join(here, "..", "..", "node_modules", "axe-core", "axe.min.js")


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

    def set_mode(self, mode):
        kind, text = self.driven.invoke("update_desktop_settings", {"patch": {"userExperienceMode": mode}})
        assert kind == "ok", text

    def actions(self, source):
        """One WebDriver input source's actions, delivered as the window's own
        input events."""
        self.driven.call("POST", self.driven.path("/actions"), {"actions": [source]})
        self.driven.call("DELETE", self.driven.path("/actions"))

    def press(self, chord):
        """A key or a chord such as "Shift+Tab", pressed and released."""
        keys = [KEYS[name] for name in chord.split("+")]
        steps = [{"type": "keyDown", "value": key} for key in keys] + \
                [{"type": "keyUp", "value": key} for key in reversed(keys)]
        self.actions({"type": "key", "id": "keyboard", "actions": steps})

    def mouse_click(self, selector):
        element = self.driven.call("POST", self.driven.path("/element"), {"using": "css selector", "value": selector})
        self.actions({"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": element, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]})

    def focused(self):
        return self.run(FOCUSED)

    def focus_reaches(self, name, what):
        """The focused element's record once it is `name`."""
        def reached():
            stop = self.focused()
            return stop if stop and stop["name"] == name else None
        return desktop.wait_until(reached, "%s: the focus on %s" % (what, name))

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
    window.set_mode("internalQa")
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
    window.set_mode("internalQa")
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
    window.set_mode("simple")
    for locale in ["en", "tr", "ja"]:
        window.load(locale)
        window.show_tab("dashboard")
        assert window.code_appears("home-pairing-qr", "%s-simple-home" % locale), locale


# [screen, opener, the opener's focus name, dialog, the dialog's first stop]
DIALOG_OPENERS = [
    ("dashboard", "#open-mobile-download", "open-mobile-download", "mobile-app-dialog", "close-mobile-download"),
    ("devices", '#device-list button[data-action="revoke"]', "button:revoke", "confirmation-dialog",
     "confirmation-cancel"),
]


@test
def a_focus_the_page_moves_after_a_key_shows_the_ring(window):
    """WebKitGTK hides the ring of a focus moved by script while its latest
    focus change was a click: a dialog opened with the mouse, closed with
    Escape and opened again with Enter, or a tab clicked and the next one
    reached with an arrow key. After a key the ring shows, as in Chromium."""
    window.set_mode("advanced")
    window.load("en")
    for tab, opener, opener_name, _, first in DIALOG_OPENERS:
        window.show_tab(tab)
        window.mouse_click(opener)
        window.focus_reaches(first, tab + " opened with the mouse")
        for key, name in [("Escape", opener_name), ("Enter", first), ("Escape", opener_name)]:
            window.press(key)
            stop = window.focus_reaches(name, "%s %s" % (tab, key))
            assert stop["ring"], (tab, key, stop)
    window.show_tab("dashboard")
    window.mouse_click('[data-tab="dashboard"]')
    window.press("ArrowRight")
    stop = window.focus_reaches("tab-pairing", "the arrow key")
    assert stop["ring"], stop


@test
def shift_tab_is_taken_by_each_dialog(window):
    """WebKitGTK reports Shift+Tab as the key "Unidentified" with the code
    "Tab"; the dialog's own handling takes it all the same (the page behind
    is inert too, so the focus would stay inside without it, but leave the
    ring and the order to the engine)."""
    window.set_mode("advanced")
    window.load("en")
    window.run("window.__tabKeys = [];"
               "window.addEventListener('keydown', (event) => { if (event.code === 'Tab') "
               "__tabKeys.push([event.shiftKey, event.defaultPrevented]); });")
    for tab, opener, opener_name, dialog, first in DIALOG_OPENERS:
        window.show_tab(tab)
        window.run("document.querySelector(arguments[0]).focus()", opener)
        window.press("Enter")
        window.focus_reaches(first, dialog)
        stops = window.run(DIALOG_STOPS, dialog)
        assert len(stops) >= 2 and stops[0] == first, stops
        window.run("window.__tabKeys = []")
        # Backwards from the first stop to the last, then all the way round
        # both ways.
        window.press("Shift+Tab")
        window.focus_reaches(stops[-1], dialog + " Shift+Tab from the first stop")
        assert window.run("return __tabKeys") == [[True, True]], "the page took Shift+Tab: %s" % window.run(
            "return __tabKeys")
        for key, order in [("Shift+Tab", stops[-2::-1] + stops[-1:]), ("Tab", stops + stops[:1])]:
            for name in order:
                window.press(key)
                stop = window.focus_reaches(name, "%s %s" % (dialog, key))
                assert stop["ring"] and stop["dialog"] == dialog, (key, stop)
        window.press("Escape")
        window.focus_reaches(opener_name, dialog + " closed")


# The internal-QA mode shows every control; the simple mode lays out Home
# and Settings its own way.
MODE_TABS = [("internalQa", TABS), ("simple", ["dashboard", "settings"])]


def every_screen(window):
    """Shows each screen of MODE_TABS in turn; yields "mode tab" and the tab."""
    for mode, tabs in MODE_TABS:
        window.set_mode(mode)
        window.load("en")
        for tab in tabs:
            window.show_tab(tab)
            yield "%s %s" % (mode, tab), tab


@test
def a_keyboard_walk_reaches_every_control_with_the_ring(window):
    """The tab list's keys select the tab they reach; Tab from each screen's
    tab button reaches every control of the screen, each on screen and with
    the focus ring, and passes no other tab button."""
    failures = []
    window.set_mode("advanced")
    window.load("en")
    window.show_tab("dashboard")
    window.run("document.querySelector('[data-tab=\"dashboard\"]').focus()")
    for key, tab in [("ArrowRight", "pairing"), ("End", "logs"), ("ArrowRight", "dashboard"), ("ArrowLeft", "logs"),
                     ("Home", "dashboard")]:
        window.press(key)
        stop = window.focus_reaches("tab-" + tab, key)
        if not stop["ring"] or window.run("return document.body.dataset.activeTab") != tab:
            failures.append("%s: %s" % (key, stop))
    for where, tab in every_screen(window):
        window.run("document.querySelector(arguments[0]).focus()", '[data-tab="%s"]' % tab)
        stops = []
        for _ in range(120):
            window.press("Tab")
            stop = window.focused()
            if stop is None or stop["name"] == "tab-" + tab:
                break
            stops.append(stop)
        if not stops:
            failures.append(where + ": no stops")
        failures += ["%s: %s" % (where, stop) for stop in stops
                     if not stop["ring"] or not stop["shown"] or stop["dialog"] is not None
                     or stop["name"].startswith("tab-")]
    assert not failures, failures


def serious_axe_violations(window):
    """axe-core's findings of impact serious or critical on the page as shown,
    as "rule: element, element" lines."""
    if not window.run("return typeof window.axe === 'object'"):
        with open(AXE) as f:
            window.run(f.read() + "\n;window.axe = axe;")
    found = window.driven.call("POST", window.driven.path("/execute/async"), {"script": """
        const done = arguments[0];
        axe.run(document, {rules: {"label-content-name-mismatch": {enabled: true}}, resultTypes: ["violations"]})
          .then((result) => done(result.violations.filter((rule) => ["serious", "critical"].includes(rule.impact))
            .map((rule) => `${rule.id}: ${rule.nodes.map((node) => node.target.join(" ")).join(", ")}`)),
            (error) => done([`axe failed: ${error}`]));
    """, "args": []})
    return found


@test
def axe_finds_nothing_serious_in_the_agents_window(window):
    """axe-core in this engine, whose styles and layout are its own: every
    screen in the simple and internal-QA modes, and both dialogs."""
    found = []
    for where, tab in every_screen(window):
        if tab == "pairing":
            window.run("document.querySelector('#pairing details.advanced-only').open = true")
        found += ["%s: %s" % (where, line) for line in serious_axe_violations(window)]
        # Both dialogs, where their openers are shown (Phones is not in simple mode).
        for dialog_tab, opener, _, dialog, first in DIALOG_OPENERS:
            if tab == dialog_tab:
                window.click(opener)
                found += ["%s %s: %s" % (where, dialog, line) for line in serious_axe_violations(window)]
                window.click("#" + first)
    assert not found, found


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
