"""The Linux process that runs engine.exe under Wine, for the soak's checks
of its memory."""


def linux_pid(root):
    """The process that runs engine.exe: wine execs itself into it, so it is
    the child's own pid, or one of its descendants."""
    todo = [root]
    seen = set()
    while todo:
        pid = todo.pop(0)
        if pid in seen:
            continue
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").lower()
            if "engine" in cmd and "wineserver" not in cmd:
                return pid
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo.extend(int(x) for x in f.read().split())
        except OSError:
            continue
    return root
