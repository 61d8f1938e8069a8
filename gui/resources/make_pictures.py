#!/usr/bin/env python3
"""Draws the interface's pictures (standard library only) into images/.

Run again after a change here; the PNG files are kept in the repository so
that the build needs no drawing step. The logo, the shields, the state and
tab pictures are drawn as SVG in pictures/ instead."""
import math
import os
import struct
import sys
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")


def png(name, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            r, g, b, a = pixel(x, y)
            rows += bytes((int(r), int(g), int(b), int(a)))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return tuple(a + (b - a) * t for a, b in zip(c1, c2))


def inside_rounded(x, y, w, h, r):
    cx = min(max(x, r), w - 1 - r)
    cy = min(max(y, r), h - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def main_background(x, y):
    w, h = 702, 552
    if not inside_rounded(x, y, w, h, 14):
        return (0, 0, 0, 0)
    if y < 100:
        c = mix((22, 52, 98), (40, 92, 158), y / 100)
        # the logo (pictures/logo.svg) is drawn over this by the window
        return c + (255,)
    if y >= 524:
        return mix((40, 92, 158), (22, 52, 98), (y - 524) / 28) + (255,)
    return mix((214, 226, 240), (190, 206, 226), (y - 100) / 424) + (255,)


def button(kind, state):
    base = {"new": (40, 92, 158), "hover": (70, 130, 200), "pressed": (20, 45, 90)}[state]
    if kind == "close" and state != "new":
        base = {"hover": (210, 60, 50), "pressed": (150, 30, 25)}[state]
    def px(x, y):
        c = base
        if kind == "close" and (abs((x - 16) - (y - 10)) <= 1 or abs((x - 16) + (y - 10)) <= 1) and abs(y - 10) <= 5:
            c = (255, 255, 255)
        if kind == "minimize" and 13 <= y <= 15 and 10 <= x <= 22:
            c = (255, 255, 255)
        return c + (255,)
    return px


def disc_picture(colour, mark):
    def px(x, y):
        if not circle(x, y, 38, 40, 34):
            return (0, 0, 0, 0)
        c = mix(colour, (255, 255, 255), math.hypot(x - 30, y - 30) / 80)
        if mark == "tick" and (abs(y - (x + 6)) <= 3 and 22 <= x <= 36 or abs(y - (80 - x)) <= 3 and 34 <= x <= 56):
            c = (255, 255, 255)
        if mark == "cross" and (abs(x - y + 2) <= 3 or abs(x + y - 78) <= 3) and 22 <= x <= 54:
            c = (255, 255, 255)
        return c + (255,)
    return px


def padlock(open_):
    def px(x, y):
        body = 3 <= x <= 12 and 8 <= y <= 15
        ring = 5 <= x <= 10 and 1 <= y <= 8 and not (7 <= x <= 8 and y >= 3)
        if open_ and x >= 9 and y >= 4:
            ring = False
        if body:
            return (200, 160, 40, 255)
        if ring:
            return (120, 120, 120, 255)
        return (0, 0, 0, 0)
    return px


def icon(colour, shape):
    def px(x, y):
        r = 16
        if shape == "disc" and not circle(x, y, 18, 18, r):
            return (0, 0, 0, 0)
        if shape == "square" and not inside_rounded(x - 3, y - 3, 31, 31, 6) or not (0 <= x < 37 and 0 <= y < 37):
            if shape == "square":
                return (0, 0, 0, 0)
        return mix(colour, (255, 255, 255), (y / 37) * 0.6) + (255,)
    return px


def small(colour):
    return lambda x, y: (colour + (255,)) if circle(x, y, 7.5, 7.5, 6.5) else (0, 0, 0, 0)


def corner(top, right):
    def px(x, y):
        # A quarter disc that joins the active tab to the page area.
        cx = 0 if right else 9
        cy = 0 if top else 8
        return (0, 0, 0, 0) if circle(x, y, cx, cy, 9) else (214, 226, 240, 255)
    return px


def restore_header(step):
    # The wizard's header: a dark band with the current step's third lit.
    def px(x, y):
        c = mix((22, 52, 98), (40, 92, 158), y / 61)
        third = min(2, x * 3 // 784)
        if third == step - 1 and 8 <= y <= 52:
            c = mix((250, 250, 255), (200, 220, 245), (y - 8) / 44)
        elif 8 <= y <= 52:
            c = mix((150, 170, 200), (120, 145, 180), (y - 8) / 44)
        return c + (255,)
    return px


def status_mark(colour, mark):
    def px(x, y):
        if not circle(x, y, 7.5, 7.5, 7):
            return (0, 0, 0, 0)
        if mark == "tick" and (abs(y - (x + 2)) <= 1 and 3 <= x <= 7 or abs(y - (16 - x)) <= 1 and 7 <= x <= 12):
            return (255, 255, 255, 255)
        if mark == "cross" and (abs(x - y) <= 1 or abs(x + y - 15) <= 1) and 4 <= x <= 11:
            return (255, 255, 255, 255)
        if mark == "bang" and 7 <= x <= 8 and (3 <= y <= 9 or 11 <= y <= 12):
            return (255, 255, 255, 255)
        if mark == "query" and 6 <= x <= 9 and (y in (3, 4) or 11 <= y <= 12) or (x == 9 and 4 <= y <= 7) or \
                (7 <= x <= 8 and 7 <= y <= 9 and mark == "query"):
            return (255, 255, 255, 255) if mark == "query" else colour + (255,)
        return colour + (255,)
    return px


def restore_pictures():
    for step in (1, 2, 3):
        png("rst_step%d.png" % step, 784, 61, restore_header(step))
    marks = {"rst_scan_succes.png": ((40, 150, 40), "tick"), "rst_scan_fail.png": ((200, 40, 30), "cross"),
             "rst_scan_outdate.png": ((220, 150, 30), "bang"), "rst_scan_noscan.png": ((140, 140, 140), "query"),
             "rst_progress_queued.png": ((150, 160, 180), ""), "rst_progress_analyzing.png": ((60, 120, 210), "bang"),
             "rst_progress_skipped.png": ((140, 140, 140), "cross"),
             "rst_progress_cancelling.png": ((220, 150, 30), "cross"),
             "rst_progress_completed_succes.png": ((40, 150, 40), "tick"),
             "rst_progress_completed_fail.png": ((200, 40, 30), "tick"),
             "rst_progress_forced.png": ((130, 90, 190), "bang"), "fsmalware.png": ((200, 40, 30), "bang")}
    for name, (colour, mark) in marks.items():
        png(name, 16, 16, status_mark(colour, mark))


def wizard_watermark(mark):
    # The wizard's tall side picture: a dark band with a disc and its mark.
    def px(x, y):
        c = mix((22, 52, 98), (40, 92, 158), y / 314)
        if circle(x, y, 82, 110, 46):
            c = mix((250, 250, 255), (170, 200, 235), math.hypot(x - 82, y - 96) / 50)
            if mark == "tick" and (abs(y - 110 - (x - 82) - 8) <= 4 and 62 <= x <= 80 or
                                   abs(y - 110 + (x - 82) - 8) <= 4 and 80 <= x <= 104):
                c = (30, 110, 50)
            if mark == "gear" and circle(x, y, 82, 110, 22) and not circle(x, y, 82, 110, 10):
                c = (30, 110, 50)
        return c + (255,)
    return px


def wizard_banner(mark):
    # The wizard's header: white into light blue, the step's mark at the right.
    def px(x, y):
        c = mix((255, 255, 255), (214, 226, 240), x / 560)
        if circle(x, y, 526, 30, 20):
            c = (40, 92, 158)
            if mark == "lens" and circle(x, y, 522, 26, 9) and not circle(x, y, 522, 26, 6):
                c = (255, 255, 255)
            if mark == "lens" and abs((x - 522) - (y - 26)) <= 2 and 6 <= x - 522 <= 14:
                c = (255, 255, 255)
            if mark == "list" and 514 <= x <= 538 and (y - 20) % 7 <= 2 and 20 <= y <= 41:
                c = (255, 255, 255)
        return c + (255,)
    return px


def shield(colour):
    def px(x, y):
        # A shield: straight top half, pointed bottom.
        half = 6.5 if y < 8 else 6.5 - (y - 8) * 0.85
        if not (1 <= y <= 15 and abs(x - 7.5) <= half):
            return (0, 0, 0, 0)
        edge = abs(x - 7.5) > half - 1.2 or y < 2
        return (mix(colour, (0, 0, 0), 0.35) if edge else mix(colour, (255, 255, 255), 0.25 - y / 64)) + (255,)
    return px


def toolbox_bar(x, y):
    w, h = 114, 22
    if not inside_rounded(x, y, w, h, 10):
        return (0, 0, 0, 0)
    c = mix((60, 110, 175), (22, 52, 98), y / h)
    if 26 <= x <= 108 and 9 <= y <= 12 and (x - 26) % 8 < 5:  # a grip
        c = (170, 200, 235)
    return c + (255,)


def unlock_picture(x, y):
    c = mix((40, 92, 158), (22, 52, 98), y / 58)
    lock = padlock(False)((x - 20) // 3, (y - 5) // 3) if 20 <= x < 68 and 5 <= y < 53 else (0, 0, 0, 0)
    return lock if lock[3] else c + (255,)


def about_logo(x, y):
    if circle(x, y, 48, 48, 44):
        c = mix((250, 250, 255), (170, 200, 235), math.hypot(x - 48, y - 36) / 50)
        if circle(x, y, 48, 48, 24):
            c = (30, 110, 50)
        return c + (255,)
    return (0, 0, 0, 0)


def level_segment(n, look):
    colour = {"disabled": (190, 190, 190), "enabled": (60, 150, 60), "hover": (120, 200, 110)}[look]
    top = 28 - (8 + n * 4)  # each segment a little taller than the last

    def px(x, y):
        if 2 <= x <= 9 and top <= y <= 26:
            return colour + (255,)
        return (0, 0, 0, 0)
    return px


def harddrive(x, y):
    # A drive's box with its green light, for the browser's two roots.
    if not (1 <= x <= 14 and 4 <= y <= 11):
        return (0, 0, 0, 0)
    if circle(x, y, 11.5, 9, 1.2):
        return (40, 200, 60, 255)
    return mix((200, 205, 215), (120, 125, 140), (y - 4) / 7) + (255,)


def folder(x, y):
    if 1 <= x <= 7 and 2 <= y <= 4:
        return (230, 180, 60, 255)
    if 1 <= x <= 14 and 4 <= y <= 13:
        return mix((250, 215, 110), (225, 170, 50), (y - 4) / 9) + (255,)
    return (0, 0, 0, 0)


def tools_tab(top, bottom):
    def px(x, y):
        if not inside_rounded(x, y + 6, 139, 30, 6):
            return (0, 0, 0, 0)
        return mix(top, bottom, y / 23) + (255,)
    return px


def full_scan_pictures():
    """The full scan window: its background, the action and pane buttons,
    the result tabs and the skipped-file mark."""
    def background(x, y):
        w, h = 690, 540
        if not inside_rounded(x, y, w, h, 12):
            return (0, 0, 0, 0)
        if y < 75:
            c = mix((22, 52, 98), (40, 92, 158), y / 75)
            if circle(x, y, 40, 38, 24):
                c = mix((250, 250, 255), (170, 200, 235), math.hypot(x - 40, y - 30) / 28)
                if circle(x, y, 40, 38, 12):
                    c = (30, 110, 50)
            return c + (255,)
        if y >= 495:
            return mix((214, 226, 240), (190, 206, 226), (y - 495) / 45) + (255,)
        return mix((228, 236, 246), (206, 220, 236), (y - 75) / 420) + (255,)
    png("fullscanbg.png", 690, 540, background)
    # start: a green triangle; stop (pause): two bars
    png("fsstart.png", 16, 16, lambda x, y: (40, 150, 50, 255) if 4 <= x <= 12 and abs(y - 7.5) <= (x - 4) * -0.6 + 5.5
        else (0, 0, 0, 0))
    png("fsstop.png", 16, 16, lambda x, y: (200, 120, 30, 255) if 3 <= y <= 12 and (4 <= x <= 6 or 9 <= x <= 11)
        else (0, 0, 0, 0))
    def tabs(active):
        def px(x, y):
            tab = 0 if x < 125 else 1
            if tab == active:
                return mix((255, 255, 255), (241, 245, 248), y / 19) + (255,)
            return mix((214, 222, 232), (190, 200, 214), y / 19) + (255,)
        return px
    png("fstooltabs1.png", 250, 19, tabs(0))
    png("fstooltabs2.png", 250, 19, tabs(1))
    def arrow(down):
        def px(x, y):
            if not circle(x, y, 9, 9, 9):
                return (0, 0, 0, 0)
            yy = y if down else 18 - y
            if 6 <= yy <= 11 and abs(x - 9) <= (11 - yy):
                return (255, 255, 255, 255)
            return (80, 120, 170, 255)
        return px
    png("fscollapsed.png", 19, 19, arrow(True))
    png("fsexpanded.png", 19, 19, arrow(False))
    # the options dialog's drive
    png("hdd.png", 32, 32, lambda x, y: harddrive(x // 2, y // 2))
    png("fsblocked.png", 16, 16, lambda x, y: ((200, 40, 30, 255) if not (abs(x - y) <= 1 and 4 <= x <= 11)
        else (255, 255, 255, 255)) if circle(x, y, 7.5, 7.5, 7) else (0, 0, 0, 0))


def popup_pictures():
    """The tray pop-up: its three frames (a rounded panel with a title band
    whose alpha shapes the window), the pictures of its forms and its small
    buttons."""
    w, h = 370, 170
    for name, band, body in (("red", (190, 40, 30), (255, 236, 232)), ("blue", (40, 92, 158), (232, 240, 252)),
                             ("green", (40, 140, 60), (234, 248, 236))):
        def panel(x, y, band=band, body=body):
            if not inside_rounded(x, y, w, h, 12):
                return (0, 0, 0, 0)
            if x in (0, w - 1) or y in (0, h - 1):
                return band + (255,)
            if y < 30:
                return mix(band, (255, 255, 255), 0.25 - y / 150) + (255,)
            return mix(body, (255, 255, 255), (y - 30) / 140) + (255,)
        png("popup_%s.png" % name, w, h, panel)
    png("malware_detected.png", 64, 64, lambda x, y: disc_picture((200, 40, 30), "cross")(x * 77 / 64, y * 81 / 64))
    png("update_not_needed.png", 64, 64, lambda x, y: disc_picture((40, 150, 40), "tick")(x * 77 / 64, y * 81 / 64))
    png("unexpected_error.png", 64, 64, lambda x, y: status_mark((210, 60, 30), "bang")(x / 4, y / 4))
    png("close_popup.png", 16, 16, lambda x, y: (255, 255, 255, 255) if (abs(x - y) <= 1 or abs(x + y - 15) <= 1)
        and 3 <= x <= 12 else (0, 0, 0, 0))
    png("checkmark.png", 16, 16, lambda x, y: (40, 150, 40, 255) if (abs(y - (x + 3)) <= 1 and 2 <= x <= 6 or
        abs(y - (16 - x)) <= 1 and 6 <= x <= 13) else (0, 0, 0, 0))
    def quarantine(x, y):
        if 2 <= x <= 13 and 5 <= y <= 14:
            return (120, 80, 40, 255) if x in (2, 13) or y in (5, 14) else (230, 190, 110, 255)
        if 6 <= x <= 9 and 1 <= y <= 5:
            return (40, 92, 158, 255)
        return (0, 0, 0, 0)
    png("movetoquarantine.png", 16, 16, quarantine)


def network_pictures():
    """The network protection page: a globe behind a shield, and the same
    faded for a locked interface."""
    w, h = 154, 105
    guard = shield((40, 160, 50))
    def globe(x, y):
        sx, sy = (x - 88) / 3.2, (y - 38) / 3.2  # the shield, 3.2 times its 16 px
        if 0 <= sx < 16 and 0 <= sy < 16:
            c = guard(sx, sy)
            if c[3]:
                return c
        cx, cy, r = 62, 52, 46
        d = math.hypot(x - cx, y - cy)
        if d > r:
            return (0, 0, 0, 0)
        c = mix((90, 160, 225), (26, 80, 150), d / r)
        # parallels and meridians
        lat = abs(((y - cy) / r * 3) % 1 - 0.5) < 0.06
        lon = any(abs(x - cx - k * math.sqrt(max(0.0, r * r - (y - cy) ** 2)) / 2.2) < 1.0
                  for k in (-2, -1, 0, 1, 2))
        if lat or lon or d > r - 1.5:
            c = mix(c, (230, 240, 255), 0.7)
        return c + (255,)
    png("networkprotection.png", w, h, globe)
    def faded(x, y):
        r, g, b, a = globe(x, y)
        grey = (r + g + b) / 3
        return (grey, grey, grey, a * 0.3)
    png("networkprotection_transpare.png", w, h, faded)


def main():
    os.makedirs(OUT, exist_ok=True)
    os.makedirs(os.path.join(OUT, "volumectrl"), exist_ok=True)
    os.makedirs(os.path.join(OUT, "progress"), exist_ok=True)
    png("toolbox_bar.png", 114, 22, toolbox_bar)
    png("unlock_img.png", 320, 58, unlock_picture)
    for n in range(1, 6):
        for look in ("disabled", "enabled", "hover"):
            png("volumectrl/%s%d.png" % (look, n), 12, 28, level_segment(n, look))
    png("bg1.png", 702, 552, main_background)
    for kind in ("close", "minimize"):
        for state in ("new", "hover", "pressed"):
            png("%s_%s.png" % (kind, state), 33, 21, button(kind, state))
    png("unlocked.png", 16, 16, padlock(True))
    png("unlocked3.png", 16, 16, padlock(True))
    png("locked.png", 16, 16, padlock(False))
    png("move.png", 32, 32, lambda x, y: (0, 0, 0, 255) if (abs(x - 16) <= 1 or abs(y - 16) <= 1) and
        abs(x - 16) <= 12 and abs(y - 16) <= 12 else (0, 0, 0, 0))
    png("lock_bg.png", 128, 128, lambda x, y: (180, 180, 180, 60) if padlock(False)(x // 8, y // 8)[3] else (0, 0, 0, 0))
    png("nav_preferences.png", 16, 16, small((240, 200, 60)))
    png("nav_help.png", 16, 16, small((90, 200, 250)))
    png("nav_about.png", 16, 16, small((250, 250, 250)))
    # the virtual disk creation header and the virtual disk tab's help hint
    png("help_hintm.png", 16, 16, status_mark((60, 120, 210), "query"))
    png("harddrive-16.png", 16, 16, harddrive)
    png("dir-16.png", 16, 16, folder)
    # the mark of an unapplied change beside a table row's box or link
    png("marker_change.png", 8, 8, lambda x, y: (230, 120, 20, 255) if circle(x, y, 3.5, 3.5, 3.6) else (0, 0, 0, 0))
    # the Virtual Mode pages and the list editor
    png("editing.png", 16, 16, lambda x, y: (255, 255, 255, 255) if abs((x - y)) <= 1 and 2 <= x <= 13 else (0, 0, 0, 0))
    png("file-16.png", 16, 16, lambda x, y: (250, 250, 250, 255) if 3 <= x <= 12 and 1 <= y <= 14 and
        not (x == 3 or x == 12 or y == 1 or y == 14) else ((120, 120, 120, 255) if 3 <= x <= 12 and 1 <= y <= 14
        else (0, 0, 0, 0)))
    for top in (True, False):
        for right in (False, True):
            png("corner_%s_%s.png" % ("top" if top else "bottom", "right" if right else "left"), 10, 9,
                corner(top, right))
    # the tools page's tab buttons
    png("tools_tab_active.png", 139, 24, tools_tab((255, 255, 255), (226, 234, 244)))
    png("tools_tab_inactive.png", 139, 24, tools_tab((196, 212, 232), (160, 182, 210)))
    restore_pictures()
    # the message pages: the loading animation's seven frames (a dot that
    # runs round a ring) and the More Actions button's arrow
    for n in range(1, 8):
        def frame(x, y, n=n):
            for k in range(7):
                a = 2 * math.pi * k / 7 - math.pi / 2
                if circle(x, y, 7.5 + 5.5 * math.cos(a), 7.5 + 5.5 * math.sin(a), 1.8):
                    return (40, 92, 158, 255) if k == n - 1 else (170, 190, 215, 255)
            return (0, 0, 0, 0)
        png("progress/frame%d.png" % n, 16, 16, frame)
    # the inbox's read and unread marks: an envelope, closed while unread
    def envelope(unread):
        def pixel(x, y):
            if not (1 <= x <= 14 and 3 <= y <= 12):
                return (0, 0, 0, 0)
            edge = x in (1, 14) or y in (3, 12) or (abs(x - 7.5) * 0.8 + 3 - y >= -0.5 and
                                                    abs(x - 7.5) * 0.8 + 3 - y <= 0.5 and y <= 9)
            if edge:
                return (30, 60, 90, 255)
            return (250, 220, 90, 255) if unread else (235, 235, 235, 255)
        return pixel
    png("msg_unread.png", 16, 16, envelope(True))
    png("msg_read.png", 16, 16, envelope(False))
    png("bottom-arrow.png", 16, 16, lambda x, y: (30, 60, 90, 255) if 6 <= y <= 10 and abs(x - 7.5) <= 10 - y
        else (0, 0, 0, 0))
    full_scan_pictures()
    popup_pictures()
    network_pictures()
    png("wizard_intropage.png", 164, 314, wizard_watermark("gear"))
    png("wizard_rebootpage.png", 164, 314, wizard_watermark("tick"))
    png("wizard_scanpage.png", 560, 60, wizard_banner("lens"))
    png("wizard_scanresultpage.png", 560, 60, wizard_banner("list"))


if __name__ == "__main__":
    sys.exit(main())
