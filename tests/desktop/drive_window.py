#!/usr/bin/python3
"""Drives the orvo-desktop window as a person would, through the accessibility bus.

Usage: drive_window.py session DESKTOP_BINARY MODEL_DISPLAY_NAME NOT_A_MODEL_FILE
       drive_window.py restart DESKTOP_BINARY
       drive_window.py held DESKTOP_BINARY
       drive_window.py follow DESKTOP_BINARY
       drive_window.py maths DESKTOP_BINARY EXPRESSION SUMMARY

Starts the program (HOME, XDG_DATA_HOME, DISPLAY and the session bus come from the caller).
session: sends a message before any model is loaded, checks the empty-composer hints, loads
the first model of the library, sends a chat message, runs the Maths task twice (one good
expression, one unknown function), tries to import a file that is not a model, cancels a
transcription, lets a speech task fail, then closes the program with SIGTERM.
restart: checks that the saved conversation is shown again, starts a new chat, tries the
Maths size limit on both sides, stops the engine behind the window's back and refreshes,
then closes the program.
held (against held_engine.py as the engine): sends a message that is never answered, tries
the other buttons while it waits, and closes the program while the request is in flight.
follow (on a saved conversation too long for the window, one of whose messages holds a NUL):
checks that the transcript shows all of it with U+FFFD for the NUL and starts scrolled to its
end, then runs three maths tasks and checks after each that the answer is the last text and
the transcript is scrolled to its end again; then closes the program.
maths (on a saved conversation): checks that the transcript shows a conversation, runs one
maths task with EXPRESSION and waits for its answer (the runtime's SUMMARY) at the end of the
transcript, failing at once when the program ends meanwhile; then closes the program.
Prints one line per step; exits 1 with the reason at the first step that does not come out
as expected.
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
        self.scroller = rows[2]
        self.transcript = rows[2].get_child_at_index(0)
        self.composer = rows[3]
        self.status = rows[6]
        self.combo = find(rows[1], Atspi.Role.COMBO_BOX)
        self.spin = find(rows[4], Atspi.Role.SPIN_BUTTON)
        self.buttons = {b.get_name(): b for b in walk(frame) if b.get_role() == Atspi.Role.PUSH_BUTTON}

    def status_text(self):
        return self.status.get_name()

    def idle(self):
        """No job runs: the job's end re-enables Send after its result is shown."""
        return self.buttons["Send"].get_state_set().contains(Atspi.StateType.SENSITIVE)

    def wait_status(self, what, test, limit=WAIT):
        """Waits until the status line passes `test` and no job runs; returns the status."""
        last = [""]

        def probe():
            last[0] = self.status_text()
            return test(last[0]) and self.idle()

        try:
            wait_for(what, probe, limit)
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


def is_zombie(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "Z"


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


HINT_MATHS = "Enter a mathematical expression first, for example sqrt(2)"
HINT_SPEAK = "Enter text in the composer first"
SPEECH_FAILED = "Speech command failed. Check the model pack and text pronunciation; CLI output has details."
BUSY = ("Starting bundled engine…", "Connecting to local engine…")


def choose_in_dialog(app, title, path):
    """Types `path` into the file chooser titled `title` and accepts it, through the X server."""
    dialog = wait_for(f"the file chooser {title!r}", lambda: find(app, Atspi.Role.FILE_CHOOSER, title))
    box = Atspi.Component.get_extents(dialog, Atspi.CoordType.SCREEN)
    Atspi.generate_mouse_event(box.x + box.width // 2, box.y + 10, "abs")  # keyboard follows the pointer
    if showing_text(dialog) is None:
        # An open dialog: the first character typed opens its location field.
        Atspi.generate_keyboard_event(0, path[0], Atspi.KeySynthType.STRING)
        wait_for("the location field", lambda: showing_text(dialog))
        Atspi.generate_keyboard_event(0, path[1:], Atspi.KeySynthType.STRING)
    else:
        # A save dialog: its name field has the focus.
        Atspi.generate_keyboard_event(0, path, Atspi.KeySynthType.STRING)
    wait_for("the typed path", lambda: text_of(showing_text(dialog)) == path)
    accept = find(dialog, Atspi.Role.PUSH_BUTTON, "Save") or find(dialog, Atspi.Role.PUSH_BUTTON, "Open")
    press_until_closed(app, title, accept)


def press_until_closed(app, title, button):
    # The name field's completion pop-up can still be open on a slow machine; a click outside it
    # only closes it, so a button is pressed again while the dialog stays.
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if find(app, Atspi.Role.FILE_CHOOSER, title) is None:
            return
        press(button)
        try:
            wait_for(f"the file chooser {title!r} to close", lambda: find(app, Atspi.Role.FILE_CHOOSER, title) is None, 5.0)
            return
        except Failed:
            pass
    raise Failed(f"the file chooser {title!r} stays open")


def cancel_dialog(app, title):
    dialog = wait_for(f"the file chooser {title!r}", lambda: find(app, Atspi.Role.FILE_CHOOSER, title))
    press_until_closed(app, title, find(dialog, Atspi.Role.PUSH_BUTTON, "Cancel"))


def expect_status(w, what, want, limit=30.0):
    status = w.wait_status(what, lambda s: s == want, limit)
    print(f"{what}:", status)


def start(binary):
    desktop = subprocess.Popen([binary])

    def registered():
        if desktop.poll() is not None:
            raise Failed(f"the program ended with status {desktop.returncode} before its window showed")
        return find_app(desktop.pid)

    app = wait_for("the program on the accessibility bus", registered)
    w = Window(app)
    status = w.wait_status("the engine's state", lambda s: s not in BUSY)
    if not status.startswith("Ready · "):
        raise Failed(f"start-up ended with {status!r}")
    print("ready:", status)
    engines = child_pids(desktop.pid)
    if len(engines) != 1:
        raise Failed(f"expected one engine child, found {engines}")
    return desktop, app, w, engines[0]


def close(desktop, engine, limit=WAIT):
    desktop.send_signal(signal.SIGTERM)
    try:
        code = desktop.wait(limit)
    except subprocess.TimeoutExpired:
        raise Failed(f"the program still runs {limit:.0f} s after SIGTERM")
    if code != 0:
        raise Failed(f"the program ended with status {code} after SIGTERM")
    try:
        os.kill(engine, 0)
        raise Failed(f"the engine {engine} still runs after the window closed")
    except ProcessLookupError:
        pass
    print("closed: status 0, engine stopped")


def session(app, w, model_name, not_a_model):
    if w.combo.get_name() != model_name:
        raise Failed(f"the library shows {w.combo.get_name()!r}, not {model_name!r}")

    # Nothing in the composer: the two hints, and no job starts.
    w.type_in_composer("")
    click(w.buttons["Maths"])
    expect_status(w, "maths with an empty composer", HINT_MATHS)
    click(w.buttons["Speak text"])
    expect_status(w, "speech with an empty composer", HINT_SPEAK)

    # Before any load the engine refuses the chat with an error object; its message is shown
    # and the user's message stays in the conversation.
    w.type_in_composer("Are you there?")
    click(w.buttons["Send"])
    status = w.wait_status("the refused chat", lambda s: s != "Generating locally…" and s != HINT_SPEAK)
    if status != "no model is loaded":
        raise Failed(f"a chat without a model ended with {status!r}")
    if text_of(w.transcript) != "You\nAre you there?\n\n":
        raise Failed(f"transcript after the refused chat: {text_of(w.transcript)!r}")
    print("chat without a model:", status)

    click(w.buttons["Load"])
    status = w.wait_status("the model load", lambda s: s != "Loading model…" and s != "no model is loaded")
    if status != f"Model ready · cpu · {model_name}":
        raise Failed(f"load ended with {status!r}")
    print("loaded:", status)

    Atspi.Value.set_current_value(w.spin, 16)
    w.type_in_composer("Hello there")
    click(w.buttons["Send"])
    status = w.wait_status("the chat reply", lambda s: s != "Generating locally…" and not s.startswith("Model ready"))
    if not (status.startswith("Completed locally · ") and status.endswith(" tokens/s")):
        raise Failed(f"chat ended with {status!r}")
    transcript = text_of(w.transcript)
    if not transcript.startswith("You\nAre you there?\n\nYou\nHello there\n\nOrvo\n"):
        raise Failed(f"transcript after the chat: {transcript!r}")
    if text_of(w.composer) != "":
        raise Failed("the composer was not cleared by Send")
    print("chat:", status)

    w.type_in_composer("sqrt(2)")
    click(w.buttons["Maths"])
    status = w.wait_status("the maths answer", lambda s: s != "Calculating locally…" and not s.startswith("Completed"))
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
    status = w.wait_status("the maths error", lambda s: s not in ("Calculating locally…", "Verified maths · local"))
    if not status.startswith("error: "):
        raise Failed(f"a bad expression ended with {status!r}")
    print("maths error:", status.strip())

    # The file chooser runs a nested main loop inside the click: a click through the
    # accessibility bus would hold the program's bus connection until the dialog closes,
    # so these clicks, and the typing, go through the X server as a person's would.
    press(w.buttons["Add model"])
    choose_in_dialog(app, "Add local model", not_a_model)
    status = w.wait_status("the import refusal", lambda s: not s.startswith("error: ") and s != "Importing model…")
    if status != "Choose a compatible model file":
        raise Failed(f"importing {not_a_model} ended with {status!r}")
    print("import:", status)

    # A cancelled audio dialog ends the transcription before it starts: the status stays.
    press(w.buttons["Transcribe audio"])
    cancel_dialog(app, "Transcribe local audio")
    time.sleep(0.5)
    if w.status_text() != "Choose a compatible model file":
        raise Failed(f"a cancelled transcription changed the status to {w.status_text()!r}")
    print("transcription cancelled")

    # No voice pack is installed, so the speech run fails; the composer keeps its text and
    # no file is claimed.
    w.type_in_composer("Read this aloud")
    press(w.buttons["Speak text"])
    wav = os.path.join(os.environ["HOME"], "spoken.wav")
    choose_in_dialog(app, "Save speech as WAV", wav)
    status = w.wait_status("the speech run", lambda s: s not in ("Choose a compatible model file", "Synthesizing speech locally…"))
    if status != SPEECH_FAILED:
        raise Failed(f"speech without a voice pack ended with {status!r}")
    if text_of(w.composer) != "Read this aloud":
        raise Failed("Speak text changed the composer")
    print("speech:", status)


def restart(app, w, engine):
    transcript = text_of(w.transcript)
    if not transcript.startswith("You\nAre you there?\n\nYou\nHello there\n\nOrvo\n") or \
            not transcript.endswith("\nVerified by the native maths engine.\n\n"):
        raise Failed(f"the saved conversation shows as {transcript!r}")
    print("conversation restored")

    click(w.buttons["New chat"])
    wait_for("the welcome text", lambda: text_of(w.transcript).startswith("Your models. Your instrument."), 30.0)
    print("new chat")

    # 4097 bytes are refused by the window; 4096 bytes go to the maths engine.
    w.type_in_composer(" " * 4090 + "sqrt(4)")
    click(w.buttons["Maths"])
    expect_status(w, "maths with 4097 bytes", HINT_MATHS)
    w.type_in_composer(" " * 4089 + "sqrt(4)")
    click(w.buttons["Maths"])
    status = w.wait_status("maths with 4096 bytes", lambda s: s not in (HINT_MATHS, "Calculating locally…"))
    if status != "Verified maths · local":
        raise Failed(f"maths with 4096 bytes ended with {status!r}")
    print("maths with 4096 bytes:", status)

    # An engine that went away: Refresh tries once and shows the connection error.
    os.kill(engine, signal.SIGKILL)
    wait_for("the engine to die", lambda: is_zombie(engine), 30.0)  # its listening socket is gone
    click(w.buttons["Refresh"])
    status = w.wait_status("the refresh", lambda s: s not in ("Verified maths · local", "Connecting to local engine…"))
    if status != "Couldn't connect to server":
        raise Failed(f"refresh without an engine ended with {status!r}")
    print("refresh without an engine:", status)


def vertical_scroll_bar(w):
    for acc in children(w.scroller):
        if acc is not None and acc.get_role() == Atspi.Role.SCROLL_BAR and \
                acc.get_state_set().contains(Atspi.StateType.VERTICAL):
            return acc
    return None


def wait_scrolled_to_end(w, what):
    """Waits until the transcript's vertical scroll bar stands at its end (and can scroll)."""
    last = [None]

    def probe():
        bar = vertical_scroll_bar(w)
        if bar is None:
            return False
        last[0] = (Atspi.Value.get_current_value(bar), Atspi.Value.get_maximum_value(bar))
        return last[0][1] > 0 and last[0][0] >= last[0][1]

    try:
        wait_for(what, probe, 30.0)
    except Failed:
        raise Failed(f"{what}: the transcript's scroll bar stands at {last[0]} (position, end)")
    print(f"{what}: scrolled to the end at {last[0][0]:.0f}")


def follow(app, w):
    transcript = text_of(w.transcript)
    if "\N{REPLACEMENT CHARACTER}" not in transcript or not transcript.endswith("\n\n"):
        raise Failed(f"the saved conversation shows as {transcript[-300:]!r}")
    wait_scrolled_to_end(w, "at start-up")

    for expression, summary in (("1+1", "1+1 = 2"), ("2*3", "2*3 = 6"), ("10-4", "10-4 = 6")):
        w.type_in_composer(expression)
        click(w.buttons["Maths"])
        w.wait_status(f"the answer to {expression}", lambda s: s == "Verified maths · local" and
                               text_of(w.transcript).endswith(f"You\n{expression}\n\nOrvo\n{summary}\n"
                                                              "Verified by the native maths engine.\n\n"))
        wait_scrolled_to_end(w, f"after {expression}")


def maths(app, w, desktop, expression, summary):
    if text_of(w.transcript).startswith("Your models. Your instrument."):
        raise Failed("the saved conversation was not shown; the status line reads " + repr(w.status_text()))
    print("conversation shown")
    w.type_in_composer(expression)
    click(w.buttons["Maths"])

    def answered():
        if desktop.poll() is not None:
            raise Failed(f"the program ended with status {desktop.returncode} while the answer was saved")
        return w.status_text() == "Verified maths · local" and w.idle() and \
            text_of(w.transcript).endswith(f"You\n{expression}\n\nOrvo\n{summary}\n"
                                           "Verified by the native maths engine.\n\n")

    wait_for(f"the answer to {expression}", answered)
    print("answered:", w.status_text())


def held(app, w, desktop, engine):
    home = os.environ["HOME"]
    w.type_in_composer("Anyone?")
    click(w.buttons["Send"])
    try:
        wait_for("the chat request", lambda: os.path.exists(os.path.join(home, "chat-arrived")), 60.0)
    except Failed:
        raise Failed(f"no chat request arrived; the status line reads {w.status_text()!r}, the composer "
                     f"{text_of(w.composer)!r}, the transcript {text_of(w.transcript)!r}")
    transcript = text_of(w.transcript)

    # While a job runs, other jobs are dropped: no request, no status change, no new chat.
    requests = open(os.path.join(home, "requests")).read()
    for name in ("Refresh", "Load", "New chat"):
        click(w.buttons[name])
    w.type_in_composer("2+2")
    click(w.buttons["Maths"])
    time.sleep(1.0)
    if w.status_text() != "Generating locally…":
        raise Failed(f"a click during the chat changed the status to {w.status_text()!r}")
    if open(os.path.join(home, "requests")).read() != requests:
        raise Failed("a click during the chat reached the engine")
    if text_of(w.transcript) != transcript:
        raise Failed("a click during the chat changed the conversation")
    print("clicks while busy: dropped")

    # Closing aborts the transfer in progress instead of waiting out its time-out.
    started = time.monotonic()
    close(desktop, engine, 10.0)  # held_engine.py holds the request 20 s after the engine ends
    print(f"closed during the chat after {time.monotonic() - started:.1f} s")


def run(mode, binary, *rest):
    desktop = None
    engine = None
    try:
        desktop, app, w, engine = start(binary)
        if mode == "session":
            session(app, w, *rest)
        elif mode == "restart":
            restart(app, w, engine)
        elif mode == "follow":
            follow(app, w)
        elif mode == "maths":
            maths(app, w, desktop, *rest)
        if mode == "held":
            held(app, w, desktop, engine)
        else:
            close(desktop, engine)
    finally:
        if desktop is not None and desktop.poll() is None:
            desktop.kill()
            desktop.wait()
        if engine is not None:
            try:
                os.kill(engine, signal.SIGKILL)
            except ProcessLookupError:
                pass


def main():
    if not ((len(sys.argv) == 5 and sys.argv[1] in ("session", "maths")) or
            (len(sys.argv) == 3 and sys.argv[1] in ("restart", "held", "follow"))):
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
