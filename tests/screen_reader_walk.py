#!/usr/bin/python3
# Walks the whole road of one program by keys alone and reads, at each step, what a screen reader
# reads: the live AT-SPI tree of the running program, from this other process. Each step is
# checked against a table: what is focused (one element only), names, the drive list's chosen
# entry, what was announced, and the completion window's text.
#   screen_reader_walk.py PROGRAM WORKING_FOLDER
# With a FUSE drive and its daemon's process id, it walks instead into a folder of that drive
# while the daemon is stopped, typing on while the program waits for the drive:
#   screen_reader_walk.py PROGRAM WORKING_FOLDER MOUNT_POINT DAEMON_PID
import os
import signal
import subprocess
import sys
import time

import pyatspi

program, working = sys.argv[1], sys.argv[2]
hanging = sys.argv[3:5]
chosen = os.path.join(working, "backups")
completion = {"kestrune": "Quendal  Backup  Completed", "morvane": "Data  Restored"}[program]
opening = {"kestrune": "Click Select and Choose your Backup Directory",
           "morvane": "Click Select and Choose the Directory"}[program]
failures = []


def check(step, what, seen, wanted):
    if seen != wanted:
        failures.append(f"{step}: {what}: heard {seen!r}, wanted {wanted!r}")


def heard(step, what, read, wanted, limit=15):
    """Checks what is read, given time to come true on a busy machine."""
    deadline = time.time() + limit
    seen = read()
    while seen != wanted and time.time() < deadline:
        time.sleep(0.2)
        seen = read()
    check(step, what, seen, wanted)


def key(*names):
    subprocess.run(["xdotool", "key", "--delay", "60", *names], check=True)
    time.sleep(0.2)


def states(acc):
    try:
        return acc.getState()
    except Exception:
        return None


def walk(acc, found=None):
    found = [] if found is None else found
    found.append(acc)
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, found)
    return found


def application():
    deadline = time.time() + 20
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == program and app.childCount > 0:
                return app
        time.sleep(0.2)
    sys.exit(f"{program} never appeared on the accessibility bus")


def showing(acc):
    state = states(acc)
    return state is not None and state.contains(pyatspi.STATE_SHOWING)


def focused(app):
    """The elements a reader hears as focused, each as 'role:name', outside a closed list."""
    heard = []
    for acc in walk(app):
        state = states(acc)
        if state is not None and state.contains(pyatspi.STATE_FOCUSED) and showing(acc):
            parent = acc.parent
            # An entry of a list is heard with its list: the list and its current entry count
            # as one focus.
            if parent is not None and parent.getRoleName() == "list" and \
                    states(parent).contains(pyatspi.STATE_FOCUSED):
                heard[-1:] = [f"{heard[-1]} > {acc.name}"] if heard else [acc.name]
                continue
            heard.append(f"{acc.getRoleName()}:{acc.name.strip()}")
    return heard


def find(app, role, name=None):
    for acc in walk(app):
        if acc.getRoleName() == role and (name is None or acc.name.strip() == name):
            return acc
    return None


def announced(app):
    note = find(app, "notification")
    return note.name if note is not None and showing(note) else ""


def path_field(app):
    """The path field as a reader finds it: its text, whether it is read-only and not editable,
    and whether a reader could change its text."""
    field = find(app, "text", "Chosen folder")
    if field is None:
        return None
    state = states(field)
    return (field.queryText().getText(0, -1),
            state.contains(pyatspi.STATE_READ_ONLY) and not state.contains(pyatspi.STATE_EDITABLE),
            "EditableText" in field.get_interfaces())


def drive_entry(app):
    box = find(app, "combo box", "Drive list")
    chosen_entries = []
    listing = box.getChildAtIndex(0) if box is not None and box.childCount else None
    for i in range(listing.childCount if listing is not None else 0):
        entry = listing.getChildAtIndex(i)
        if states(entry).contains(pyatspi.STATE_SELECTED):
            chosen_entries.append(entry.name)
    return chosen_entries


def wait_for(test, limit=20):
    deadline = time.time() + limit
    while time.time() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.2)
    return None


def focus_window(name_part):
    ids = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", name_part],
                                          capture_output=True, text=True).stdout.split())
    if ids:
        subprocess.run(["xdotool", "windowfocus", "--sync", ids[0]], check=False)
        time.sleep(0.3)


def pick_drive(app, mount):
    """Tab to the drive list, open it and pick the drive mounted at mount by typing."""
    key("Tab")
    heard("Tab", "focus", lambda: focused(app), ["combo box:Drive list"])
    wanted = next((e.name for e in walk(find(app, "combo box", "Drive list"))
                   if e.getRoleName() == "list item" and e.name.endswith(f"({mount})")), None)
    check("Tab", f"an entry for the drive at {mount}", wanted is not None, True)
    if wanted is None:
        return
    key("alt+Down")

    def open_entry():
        box = find(app, "combo box", "Drive list")
        if box is None or not states(box).contains(pyatspi.STATE_EXPANDED):
            return None
        return next((a.name for a in walk(box) if a.getRoleName() == "list item"
                     and states(a).contains(pyatspi.STATE_FOCUSED)), None)

    entry = wait_for(open_entry)
    check("Alt+Down", "the list opened on an entry", entry is not None, True)
    # Typed as a user picks an entry in an open list: its first letters.
    subprocess.run(["xdotool", "type", "--delay", "80", wanted.split(" ")[0]], check=True)
    # Free space may change while the list is open; the mount point at the end names the drive.
    heard("typed", "entry", lambda: (open_entry() or "").endswith(f"({mount})"), True)
    key("Return")
    heard("drive picked", "focus", lambda: focused(app), ["combo box:Drive list"])
    heard("drive picked", "chosen entry",
          lambda: [e.endswith(f"({mount})") and e.startswith(wanted.split(" ")[0])
                   for e in drive_entry(app)], [True])


def keys_wait(app, mount, daemon):
    """Keys typed while the program waits for a drive that stopped answering are not lost."""
    key("alt+s")
    pick_drive(app, mount)
    key("shift+Tab")
    heard("Shift+Tab", "focus", lambda: focused(app), [f"list:Folder list > {mount}"])
    key("Down")
    heard("Down", "focus", lambda: focused(app), ["list:Folder list > inner"])
    os.kill(int(daemon), signal.SIGSTOP)
    try:
        # Enter opens the folder, which waits on the drive; Tab is typed during the wait.
        subprocess.run(["xdotool", "key", "Return", "Tab"], check=True)
        time.sleep(3)
    finally:
        os.kill(int(daemon), signal.SIGCONT)
    heard("Tab typed while waiting", "focus", lambda: focused(app), ["combo box:Drive list"])
    key("alt+q")


def road(app):
    key("alt+s")
    here = os.path.basename(working)
    heard("Alt+S", "focus", lambda: focused(app), [f"list:Folder list > {here}"])
    names = [acc.name for acc in walk(app) if showing(acc)]
    check("Alt+S", "arrows heard", [n for n in names if "->" in n], [])

    mount = subprocess.run(["df", "--output=target", working], capture_output=True,
                           text=True).stdout.split()[-1]
    pick_drive(app, mount)
    key("shift+Tab")
    heard("Shift+Tab", "focus", lambda: focused(app), [f"list:Folder list > {here}"])
    key("Down")
    heard("Down", "focus", lambda: focused(app), ["list:Folder list > backups"])
    key("Return")
    heard("Enter", "announced", lambda: announced(app),
          f"Folder chosen: {chosen}. Click Commence to Start")
    check("Enter", "chosen folder", path_field(app), (chosen, True, False))
    for _ in range(6):
        if wait_for(lambda: focused(app) == ["push button:Commence"], 2):
            break
        key("Tab")
    heard("Tab to Commence", "focus", lambda: focused(app), ["push button:Commence"])
    key("Return")

    # A long run shows its progress window first, a dialog too; the completion window follows.
    caption = "File Copied to your selected location"
    dialog = wait_for(lambda: next((a for a in walk(app) if a.getRoleName() == "dialog"
                                    and a.name == caption and showing(a)), None), 90)
    check("Commence", "completion window", dialog is not None, True)
    if dialog is not None:
        check("Commence", "completion read", (dialog.name, dialog.description),
              (caption, completion))
        focus_window(dialog.name)
        check("Commence", "focus", [f for f in focused(app) if f.startswith("push button")],
              ["push button:OK"])
        key("Return")


# Keys alone: the pointer rests where no window is, so that it highlights nothing it passes.
subprocess.run(["xdotool", "mousemove", "1023", "767"], check=True)
env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
env.pop("QT_ACCESSIBILITY", None)
process = subprocess.Popen([os.environ["KM_PROGRAM_DIR"] + "/" + program], cwd=working, env=env)
try:
    app = application()
    window = app.getChildAtIndex(0)
    # Shown on the display itself, not only known to the accessibility bus.
    shown = wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)],
        capture_output=True, text=True).stdout.split())
    check("start", "window shown on the display", bool(shown), True)
    focus_window(window.name)

    check("start", "window", window.getRoleName(), "frame")
    heard("start", "focus", lambda: focused(app), ["push button:Quit"])
    # Read-only text that no reader can change.
    check("start", "path field", path_field(app), (opening, True, False))
    if hanging:
        keys_wait(app, *hanging)
    else:
        road(app)
    try:
        check("OK", "program ended", process.wait(timeout=20), 0)
    except subprocess.TimeoutExpired:
        check("OK", "program ended", "still running", 0)
finally:
    if process.poll() is None:
        process.kill()
        process.wait()

if failures:
    print(f"{program}: what a screen reader heard differs:", *failures, sep="\n  ")
    sys.exit(1)
print(f"{program}: the whole road by keys, heard as it should be")
