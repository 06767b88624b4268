#!/usr/bin/python3
"""Drives the orvo-desktop window as a person would, through the accessibility bus.

Usage: drive_window.py DESKTOP_BINARY MODEL_DISPLAY_NAME NOT_A_MODEL_FILE

Starts the program (HOME, XDG_DATA_HOME, DISPLAY and the session bus come from the caller),
loads the first model of the library, sends a chat message, runs the Maths task twice (one
good expression, one unknown function), tries to import a file that is not a model, then
closes the program with SIGTERM. Prints one line per step; exits 1 with the reason at the
first step that does not come out as expected.
"""

import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Generous: the engine, the window and the accessibility bus share a loaded 2-core machine.
WAIT = 180.0


class Failed(Exception):
    pass


def wait_for(what, probe, limit=WAIT):
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
        except gi.repository.GLib.Error:
            last = None
        if last:
            return last
        time.sleep(0.1)
    raise Failed(f"timed out waiting for {what}")


def children(acc):
    return [acc.get_child_at_index(i) for i in range(acc.get_child_count())]


def walk(acc):
    yield acc
    for c in children(acc):
        if c is not None:
            yield from walk(c)


def find(root, role, name=None):
    for acc in walk(root):
        if acc.get_role() == role and (name is None or acc.get_name() == name):
            return acc
    return None


def text_of(acc):
    return Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc))


def click(button):
    Atspi.Action.do_action(button, 0)


def press(button):
    box = Atspi.Component.get_extents(button, Atspi.CoordType.SCREEN)
    Atspi.generate_mouse_event(box.x + box.width // 2, box.y + box.height // 2, "b1c")


def showing_text(root):
    for acc in walk(root):
        if acc.get_role() == Atspi.Role.TEXT and acc.get_state_set().contains(Atspi.StateType.SHOWING):
            return acc
    return None


class Window:
    def __init__(self, app):
        self.app = app
        frame = wait_for("the window", lambda: find(app, Atspi.Role.FRAME, "Orvo"))
        column = wait_for("the window's column", lambda: frame.get_child_at_index(0))
        rows = children(column)
        # header, library, transcript, composer, buttons, attachment, status, footer
        self.transcript = rows[2].get_child_at_index(0)
        self.composer = rows[3]
        self.status = rows[6]
        self.combo = find(rows[1], Atspi.Role.COMBO_BOX)
        self.spin = find(rows[4], Atspi.Role.SPIN_BUTTON)
        self.buttons = {b.get_name(): b for b in walk(frame) if b.get_role() == Atspi.Role.PUSH_BUTTON}

    def status_text(self):
        return self.status.get_name()

    def wait_status(self, what, test):
        last = [""]

        def probe():
            last[0] = self.status_text()
            return test(last[0])

        try:
            wait_for(what, probe)
        except Failed:
            raise Failed(f"timed out waiting for {what}; the status line reads {last[0]!r}")
        return last[0]

    def type_in_composer(self, text):
        Atspi.EditableText.set_text_contents(self.composer, text)


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def run(binary, model_name, not_a_model):
    desktop = subprocess.Popen([binary])
    engine = None
    try:
        app = wait_for("the program on the accessibility bus", lambda: find_app(desktop.pid))
        w = Window(app)
        status = w.wait_status("the engine's state", lambda s: s not in ("Starting bundled engine…", "Connecting to local engine…"))
        if not status.startswith("Ready · "):
            raise Failed(f"start-up ended with {status!r}")
        print("ready:", status)
        engines = child_pids(desktop.pid)
        if len(engines) != 1:
            raise Failed(f"expected one engine child, found {engines}")
        engine = engines[0]
        if w.combo.get_name() != model_name:
            raise Failed(f"the library shows {w.combo.get_name()!r}, not {model_name!r}")

        click(w.buttons["Load"])
        status = w.wait_status("the model load", lambda s: s != "Loading model…")
        if status != f"Model ready · cpu · {model_name}":
            raise Failed(f"load ended with {status!r}")
        print("loaded:", status)

        Atspi.Value.set_current_value(w.spin, 16)
        w.type_in_composer("Hello there")
        click(w.buttons["Send"])
        status = w.wait_status("the chat reply", lambda s: s != "Generating locally…")
        if not (status.startswith("Completed locally · ") and status.endswith(" tokens/s")):
            raise Failed(f"chat ended with {status!r}")
        transcript = text_of(w.transcript)
        if not transcript.startswith("You\nHello there\n\nOrvo\n"):
            raise Failed(f"transcript after the chat: {transcript!r}")
        if text_of(w.composer) != "":
            raise Failed("the composer was not cleared by Send")
        print("chat:", status)

        w.type_in_composer("sqrt(2)")
        click(w.buttons["Maths"])
        status = w.wait_status("the maths answer", lambda s: s != "Calculating locally…")
        if status != "Verified maths · local":
            raise Failed(f"maths ended with {status!r}")
        transcript = text_of(w.transcript)
        if "You\nsqrt(2)\n\nOrvo\n" not in transcript or "\nVerified by the native maths engine.\n\n" not in transcript:
            raise Failed(f"transcript after maths: {transcript!r}")
        if text_of(w.composer) != "sqrt(2)":
            raise Failed("the Maths button cleared the composer")
        print("maths:", status)

        w.type_in_composer("nosuchfunction(2)")
        click(w.buttons["Maths"])
        status = w.wait_status("the maths error", lambda s: s != "Calculating locally…")
        if not status.startswith("error: "):
            raise Failed(f"a bad expression ended with {status!r}")
        print("maths error:", status.strip())

        # The file chooser runs a nested main loop inside the click: a click through the
        # accessibility bus would hold the program's bus connection until the dialog closes,
        # so this click, and the typing, go through the X server as a person's would.
        press(w.buttons["Add model"])
        dialog = wait_for("the file chooser", lambda: find(app, Atspi.Role.FILE_CHOOSER, "Add local model"))
        box = Atspi.Component.get_extents(dialog, Atspi.CoordType.SCREEN)
        Atspi.generate_mouse_event(box.x + box.width // 2, box.y + 10, "abs")  # keyboard follows the pointer
        # The first character typed opens the dialog's location field; the rest goes into it.
        Atspi.generate_keyboard_event(0, not_a_model[0], Atspi.KeySynthType.STRING)
        wait_for("the location field", lambda: showing_text(dialog))
        Atspi.generate_keyboard_event(0, not_a_model[1:], Atspi.KeySynthType.STRING)
        wait_for("the typed path", lambda: text_of(showing_text(dialog)) == not_a_model)
        Atspi.generate_keyboard_event(0xFF0D, None, Atspi.KeySynthType.SYM)  # Return
        status = w.wait_status("the import refusal", lambda s: not s.startswith("error: ") and s != "Importing model…")
        if status != "Choose a compatible model file":
            raise Failed(f"importing {not_a_model} ended with {status!r}")
        print("import:", status)

        desktop.send_signal(signal.SIGTERM)
        code = desktop.wait(WAIT)
        if code != 0:
            raise Failed(f"the program ended with status {code} after SIGTERM")
        try:
            os.kill(engine, 0)
            raise Failed(f"the engine {engine} still runs after the window closed")
        except ProcessLookupError:
            pass
        print("closed: status 0, engine stopped")
    finally:
        if desktop.poll() is None:
            desktop.kill()
            desktop.wait()
        if engine is not None:
            try:
                os.kill(engine, signal.SIGKILL)
            except ProcessLookupError:
                pass


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        run(*sys.argv[1:])
    except Failed as e:
        print("FAILED:", e)
        return 1
    print("all steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
