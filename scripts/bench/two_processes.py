#!/usr/bin/python3
"""Two processes on one card that answers at a real card's pace, each in a loop of open, login,
find, sign, logout, close that calls back-to-back, for SECONDS; then one such process and a
second one that starts a few seconds after it, whose first calls list the slots with a token and
open a session.

  two_processes.py MODULE SLOT SECONDS DELAY_MS

Prints the rounds each process made and the longest call each waited through (the card lock's
wait included), and how long each of the late starter's first calls took and how many calls the
other process made meanwhile. Measures only: nothing here passes or fails.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/realstack"))
from card_lock_concurrency import calls_inside, run_late_starter, run_paced_pair  # noqa: E402

LATE_BY = 3


def main():
    module, slot, seconds, delay = sys.argv[1], int(sys.argv[2], 0), float(sys.argv[3]), sys.argv[4]
    results = run_paced_pair(module, seconds, slot)
    print("two processes, %s ms an exchange, %.0f s each:" % (delay, seconds))
    for number, result in enumerate(results):
        if not isinstance(result, dict):
            print("  %s" % result)
            continue
        timeouts = sum(n for code, n in result["codes"].items() if code.endswith(" 0x5"))
        print("  process %d: %d rounds, longest call %.2f s (%s), %d lock time-outs"
              % (number, result["rounds"], result["longest_call"], result["longest_call_name"],
                 timeouts))
    late = run_late_starter(module, seconds, slot, LATE_BY)
    print("a process starting %d s after another one that calls back-to-back:" % LATE_BY)
    if not isinstance(late, tuple):
        print("  %s" % late)
        return
    loop, first = late
    for start, end, name, rv in first["calls"]:
        print("  %s: 0x%X after %.2f s, %d calls of the other process inside"
              % (name, rv, end - start, len(calls_inside(loop["calls"], start, end))))


if __name__ == "__main__":
    main()
