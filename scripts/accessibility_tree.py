"""Walks TessarinX's AT-SPI tree and checks what a screen reader user relies on.

Run by scripts/accessibility-check inside a session bus and a virtual display with the application
started; writes the tree to the file given as the first argument and exits non-zero on a failed check.
"""
import sys
import time

import pyatspi

TREE = sys.argv[1]
failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def find_app(seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name.lower() == "tessarinx":
                return app
        time.sleep(0.5)
    return None


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    try:
        states = node.getState()
        showing = states.contains(pyatspi.STATE_SHOWING)
        out.append((depth, node, showing))
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1, out)
    except Exception:  # a node that went away while reading
        pass
    return out


def nodes_named(nodes, name, role=None):
    return [n for _, n, _ in nodes if n.name == name and (role is None or n.getRole() == role)]


def write_tree(nodes):
    with open(TREE, "w", encoding="utf-8") as out:
        for depth, node, showing in nodes:
            value = ""
            try:
                v = node.queryValue()
                value = " value=%g" % v.currentValue
            except NotImplementedError:
                pass
            out.write("%s%s \"%s\"%s%s%s\n" % ("  " * depth, node.getRoleName(), node.name,
                                                 " — " + node.description if node.description else "",
                                                 value, "" if showing else " (hidden)"))


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "Toggle"):
            action.doAction(i)
            return
    action.doAction(0)


app = find_app()
check(app is not None, "the application is on the accessibility bus")
if app is None:
    sys.exit(1)
time.sleep(3)  # the page loads and the history settles

nodes = walk(app)
for name in ("뒤로", "새로 고침", "앞으로"):
    found = nodes_named(nodes, name, pyatspi.ROLE_PUSH_BUTTON)
    check(len(found) == 1 and bool(found[0].description), "navigation button %s with a description" % name)
check(len(nodes_named(nodes, "서비스 웹 페이지")) == 1, "the web view is named")
check(not [n for _, n, _ in nodes if n.getRole() == pyatspi.ROLE_PAGE_TAB],
      "no tab of a hidden tab bar is exposed")

# To the queue tab, as a user of a screen reader would go.
# The two tab buttons are checkable: a check box to AT-SPI.
downloads = nodes_named(nodes, "다운로드", pyatspi.ROLE_CHECK_BOX)
check(len(downloads) == 1, "the 다운로드 tab button")
if downloads:
    press(downloads[0])
    time.sleep(1)
nodes = walk(app)
showing = [n for _, n, s in nodes if s]
start = [n for n in showing if n.name == "다운로드 시작" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
check(len(start) == 1 and bool(start[0].description), "start/stop button names its action")
bars = [n for n in showing if n.getRole() == pyatspi.ROLE_PROGRESS_BAR and n.name == "전체 진행률"]
check(len(bars) == 1, "total progress bar is a named progress bar")
if bars:
    try:
        value = bars[0].queryValue()
        check(value.maximumValue == 100 and value.currentValue == 0, "total progress bar has its value (0 of 100)")
    except NotImplementedError:
        check(False, "total progress bar has its value")
check(len([n for n in showing if n.name == "다운로드 목록" and n.getRole() == pyatspi.ROLE_TABLE]) == 1,
      "the queue table is named")
check(len([n for n in showing if n.getRole() == pyatspi.ROLE_LABEL and n.name.startswith("전체 ")]) == 1,
      "the counts line reads as its counts")

focused_hidden = [n for _, n, s in nodes if not s and n.getState().contains(pyatspi.STATE_FOCUSED)]
check(not focused_hidden, "nothing hidden reports the focus while the queue is shown")
back = nodes_named(nodes, "뒤로", pyatspi.ROLE_PUSH_BUTTON)
check(len(back) == 1 and not back[0].getState().contains(pyatspi.STATE_SENSITIVE),
      "back is disabled before the page has a history")

write_tree(nodes)

# The settings sheet: its path field is named by its label, and the cache result is read out.
settings = nodes_named(nodes, "설정", pyatspi.ROLE_PUSH_BUTTON)
check(len(settings) == 1, "the settings button")
if settings:
    press(settings[0])
    time.sleep(1.5)
    nodes = walk(app)
    check(len([n for _, n, s in nodes if s and n.name == "다운로드 폴더" and n.getRole() == pyatspi.ROLE_TEXT]) == 1,
          "the settings sheet's path field is named by its label")
    cache = [n for _, n, s in nodes if s and n.name == "캐시 삭제" and n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
    check(len(cache) == 1, "the cache button")
    if cache:
        press(cache[0])
        time.sleep(1)
        nodes = walk(app)
        check(len([n for _, n, s in nodes if s and n.name == "캐시를 삭제했습니다."]) == 1 and
              cache[0].description == "캐시를 삭제했습니다.",
              "the cache result is read out (label name and the button's description)")
print("tree written to %s" % TREE)
print("%d passed, %d failed" % (checks - len(failures), len(failures)))
sys.exit(1 if failures else 0)
