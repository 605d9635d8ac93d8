#!/usr/bin/env python3
"""Runs a command on a new pseudo-terminal, as if typed in a terminal, and answers a
prompt: usage pty_answer.py PROMPT ANSWER SECONDS COMMAND...

Whenever PROMPT appears in the output, ANSWER and a carriage return are typed (the
key an administrator presses). Everything the command shows is copied to standard
output, followed by a line "pty_answer: answered N times". The exit status is the
command's, or 124 when it has not ended after SECONDS (it is killed then)."""

import os
import pty
import select
import signal
import sys
import time


def main() -> int:
    prompt, answer, seconds = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])
    command = sys.argv[4:]
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    deadline = time.monotonic() + seconds
    shown = b""
    answered = 0
    timed_out = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([master], [], [], min(left, 1.0))
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closed: every process on it has ended
            break
        if not chunk:
            break
        shown += chunk
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
        if shown.count(prompt) > answered:
            answered += 1
            os.write(master, answer + b"\r")

    _, status = os.waitpid(pid, 0)
    os.close(master)
    print(f"\npty_answer: answered {answered} times", flush=True)
    if timed_out:
        return 124
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
