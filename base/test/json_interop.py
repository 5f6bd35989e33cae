"""Other JSON implementations' side of the JSON interop test.

  json_interop.py canon IN OUT       read IN, write it back canonically (sorted keys) to OUT
  json_interop.py gen DIR N SEED     write N random documents DIR/doc_<i>.json in varied styles
  json_interop.py check DIR N        compare every DIR/doc_<i>.json with DIR/out_<i>.json

Prints "ok" when all is well, else the first difference, and exits non-zero.
"""

import json
import random
import sys

# Characters a document may carry: printable and control ASCII, the characters JSON escapes,
# NUL, and UTF-8 of two, three and four bytes. No surrogates or noncharacters, which the reader
# refuses by design.
ALPHABET = ([chr(c) for c in range(0x20, 0x7F)] + [chr(c) for c in range(0x00, 0x20)] +
            ['"', '\\', '/', '<', '\u00e9', '\u0085', '\u4e2d', '\u2028', '\U0001F600',
             '\U00010348', '\ufffd'])


def random_string(rng):
    return ''.join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 12)))


def random_number(rng):
    kind = rng.randint(0, 4)
    if kind == 0:
        return rng.randint(-2**31, 2**31 - 1)
    if kind == 1:
        return float(rng.randint(-1000, 1000))
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return rng.random() * 10 ** rng.randint(-300, 300)
    return rng.randint(2**31, 2**52)


def random_tree(rng, depth):
    kind = rng.randint(0, 6 if depth < 6 else 3)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return random_number(rng)
    if kind == 3:
        return random_string(rng)
    if kind == 4:
        return [random_tree(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {random_string(rng): random_tree(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def main():
    mode = sys.argv[1]
    if mode == 'canon':
        with open(sys.argv[2], encoding='utf-8') as f:
            tree = json.load(f)
        with open(sys.argv[3], 'w', encoding='utf-8') as f:
            json.dump(tree, f, sort_keys=True, ensure_ascii=False)
        print('ok')
        return 0
    directory, count = sys.argv[2], int(sys.argv[3])
    if mode == 'gen':
        rng = random.Random(int(sys.argv[4]))
        for i in range(count):
            tree = random_tree(rng, 0)
            style = {'ensure_ascii': rng.random() < 0.5,
                     'indent': rng.choice([None, 2, '\t']),
                     'sort_keys': rng.random() < 0.5}
            with open('%s/doc_%d.json' % (directory, i), 'w', encoding='utf-8') as f:
                json.dump(tree, f, **style)
        print('ok')
        return 0
    for i in range(count):
        with open('%s/doc_%d.json' % (directory, i), encoding='utf-8') as f:
            expected = json.load(f)
        with open('%s/out_%d.json' % (directory, i), encoding='utf-8') as f:
            got = json.load(f)
        if expected != got:
            print('document %d differs: %r != %r' % (i, expected, got))
            return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
