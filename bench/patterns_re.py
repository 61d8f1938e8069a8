#!/usr/bin/env python3
"""Times Python's compiled `re` union of the path patterns that
patterns_bench writes with VYK_PATTERNS_DUMP=<dir>:

    VYK_PATTERNS_DUMP=/tmp/p build/bench/patterns_bench --benchmark_filter=Automaton
    python3 bench/patterns_re.py /tmp/p

prints the paths matched per second. The syntax is translated as the
automaton's test oracle translates it.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common', 'tests'))
from pattern_oracle import fold, to_regex  # noqa: E402


def main():
    d = sys.argv[1]
    patterns = open(os.path.join(d, 'patterns.txt'), encoding='utf-8').read().split('\n')[:-1]
    paths = open(os.path.join(d, 'paths.txt'), encoding='utf-8').read().split('\n')[:-1]
    union = re.compile('|'.join('(?:%s)' % to_regex(p).pattern for p in patterns), re.DOTALL)
    start = time.perf_counter()
    hits = sum(1 for p in paths if union.fullmatch(fold(p)))
    spent = time.perf_counter() - start
    print('%d paths, %d matched, %.0f paths/s' % (len(paths), hits, len(paths) / spent))


if __name__ == '__main__':
    main()
