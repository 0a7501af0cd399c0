#!/usr/bin/python3
"""The shots the phone sends, and the check of what the simulator received.

    shots.py check RECORD FIRST COUNT

passes when RECORD (every byte the simulator received) holds the shots
FIRST..FIRST+COUNT-1 byte for byte, in that order, each exactly once; the
simulator's own ready and heartbeat messages may come between them.
"""
import sys


def payload(number):
    """One shot as the app notifies it: JSON, a different one each time, with
    a character beyond ASCII so a change of encoding would show."""
    speed = 140 + (number * 7) % 31 + (number % 10) / 10
    spin = 2000 + number * 37
    text = ('{"ShotNumber": %d, "BallData": {"Speed": %.1f, "TotalSpin": %d, "VLA": %d.%d}, '
            '"Club": "Driver \u00b7 %02d"}' % (number, speed, spin, 9 + number % 7, number % 10, number))
    return text.encode('utf-8')


def check(record, first, count):
    data = open(record, 'rb').read()
    at = 0
    for number in range(first, first + count):
        shot = payload(number)
        found = data.find(shot, at)
        if found < 0:
            earlier = data.find(shot)
            where = 'out of order' if earlier >= 0 else 'missing or altered'
            return 'shot %d %s (%d bytes received in all)' % (number, where, len(data))
        if data.count(shot) != 1:
            return 'shot %d arrived %d times' % (number, data.count(shot))
        at = found + len(shot)
    return ''


if __name__ == '__main__':
    if len(sys.argv) != 5 or sys.argv[1] != 'check':
        sys.exit(__doc__)
    problem = check(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    print(problem or 'all %s shots exact and in order' % sys.argv[4])
    sys.exit(1 if problem else 0)
