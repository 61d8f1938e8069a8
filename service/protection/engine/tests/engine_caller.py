#!/usr/bin/env python3
"""Calls the engine's exported functions through ctypes, binding them by
name as any other program would. Each step prints one line "name result
[outputs]".

usage: engine_caller.py LIBRARY STEP...
  install N            VykInstallEngine with a buffer of N characters
  uninstall | init | enable_now | save_info | sp_dismount | vp_mount
  call NAME INT...     any export taking integers
  is_protected | sp_is_mounted | vp_is_mounted | enum | protected_letter
  sp_mount L RO HIDDEN L is a letter or 0
  vp_mount_ex L PATH RO
  system_partition N   VykGetSystemPartition with a buffer of N characters
  image_path N
  onboot L ENABLE      VykEnableProtectionOnBootForAdditionalPartition
  epsp L ENABLE        VykEnableProtectionNowForAdditionalPartition
  hammer N             two threads, each changing its own field and saving N times
  get                  the record's fields through the getters
"""
import ctypes
import sys
import threading

U32 = ctypes.c_uint32
U16 = ctypes.c_uint16
INT = ctypes.c_int


class PartitionStatus(ctypes.Structure):
    _fields_ = [("letter", U16), ("unused", U16), ("flags", U32)]


def wtext(buf):
    out = []
    for c in buf:
        if c == 0:
            break
        out.append(chr(c))
    return "".join(out)


def wstr(s):
    return (U16 * (len(s) + 1))(*[ord(c) for c in s], 0)


def letter(s):
    return 0 if s == "0" else ord(s)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    libc = ctypes.CDLL(None)
    lib.VykSpMount.argtypes = [U16, INT, INT]
    lib.VykVpMountEx.argtypes = [U16, ctypes.c_void_p, INT]
    lib.VykVpSetMountLetter.argtypes = [U16]
    lib.VykEnableProtectionOnBootForAdditionalPartition.argtypes = [U16, ctypes.c_uint8]
    lib.VykEnableProtectionNowForAdditionalPartition.argtypes = [U16, ctypes.c_uint8]
    lib.VykEnumAdditionalPartitionStatus.argtypes = [ctypes.POINTER(ctypes.POINTER(PartitionStatus)),
                                                    ctypes.POINTER(U32)]
    libc.free.argtypes = [ctypes.c_void_p]
    for f in ("VykSpMount", "VykVpMountEx", "VykVpSetMountLetter", "VykInstallEngine",
              "VykEnumAdditionalPartitionStatus", "VykGetSystemPartition", "VykVpGetImagePath"):
        getattr(lib, f).restype = U32

    steps = sys.argv[2:]
    i = 0

    def take(n):
        nonlocal i
        args = steps[i:i + n]
        i += n
        return args

    while i < len(steps):
        step = steps[i]
        i += 1
        if step == "install":
            n = int(take(1)[0])
            buf = (U16 * max(n, 1))()
            print("install", lib.VykInstallEngine(buf, n), wtext(buf))
        elif step in ("uninstall", "init", "enable_now", "save_info", "sp_dismount", "vp_mount"):
            fn = {"uninstall": lib.VykUninstallEngine, "init": lambda: lib.VykInitEngine(None, None),
                  "enable_now": lib.VykEnableProtectionNow, "save_info": lib.VykSaveProtectionInfo,
                  "sp_dismount": lib.VykSpDismount, "vp_mount": lib.VykVpMount}[step]
            print(step, fn() & 0xFFFFFFFF)
        elif step == "call":
            name = take(1)[0]
            args = []
            while i < len(steps) and steps[i].lstrip("-").isdigit():
                args.append(int(take(1)[0]))
            print(name, getattr(lib, name)(*args) & 0xFFFFFFFF)
        elif step == "is_protected":
            out = INT(-1)
            r = lib.VykIsProtected(ctypes.byref(out))
            print(step, r, out.value)
        elif step in ("sp_is_mounted", "vp_is_mounted"):
            l, ro = U16(0), INT(-1)
            r = (lib.VykSpIsMounted(ctypes.byref(l), ctypes.byref(ro)) if step == "sp_is_mounted"
                 else lib.VykVpIsMounted(ctypes.byref(l)))
            print(step, r, chr(l.value) if l.value else "0", ro.value)
        elif step == "protected_letter":
            l = U16(0)
            r = lib.VykGetProtectedDriveLetter(ctypes.byref(l))
            print(step, r, chr(l.value) if l.value else "0")
        elif step == "sp_mount":
            l, ro, hidden = take(3)
            print(step, lib.VykSpMount(letter(l), int(ro), int(hidden)))
        elif step == "vp_mount_ex":
            l, path, ro = take(3)
            print(step, lib.VykVpMountEx(letter(l), ctypes.cast(wstr(path), ctypes.c_void_p), int(ro)))
        elif step in ("system_partition", "image_path"):
            n = int(take(1)[0])
            buf = (U16 * max(n, 1))()
            fn = lib.VykGetSystemPartition if step == "system_partition" else lib.VykVpGetImagePath
            print(step, fn(buf, n), wtext(buf))
        elif step in ("onboot", "epsp"):
            l, enable = take(2)
            fn = (lib.VykEnableProtectionOnBootForAdditionalPartition if step == "onboot"
                  else lib.VykEnableProtectionNowForAdditionalPartition)
            print(step, fn(ord(l), int(enable)))
        elif step == "enum":
            arr = ctypes.POINTER(PartitionStatus)()
            count = U32(99)
            r = lib.VykEnumAdditionalPartitionStatus(ctypes.byref(arr), ctypes.byref(count))
            items = ["%s:%d" % (chr(arr[k].letter), arr[k].flags) for k in range(count.value)]
            print(step, r, "NULL" if not arr else "array", count.value, " ".join(items))
            if arr:
                libc.free(arr)
        elif step == "hammer":
            n = int(take(1)[0])
            errors = []

            def auto_mount():
                for k in range(n):
                    r = lib.VykVpEnableAutoMount(k % 200)
                    if r:
                        errors.append(r)

            def mount_letter():
                for k in range(n):
                    r = lib.VykVpSetMountLetter(ord("D") + k % 20)
                    if r:
                        errors.append(r)

            threads = [threading.Thread(target=auto_mount), threading.Thread(target=mount_letter)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print(step, len(errors), (n - 1) % 200, chr(ord("D") + (n - 1) % 20))
        elif step == "get":
            l, v = U16(0), INT(-1)
            lib.VykVpGetMountLetter(ctypes.byref(l))
            lib.VykGetEnableInSafeMode(ctypes.byref(v))
            print(step, "auto_mount=%d" % lib.VykVpGetEnableAutoMount(),
                  "vp_letter=%s" % (chr(l.value) if l.value else "0"), "safe_mode=%d" % v.value)
        else:
            print("unknown step", step)
            return 2
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
