"""Independent plain-Python model of the seeded stream used for Theil-Sen subsampling.

It is written from the definition (ChaCha with 12 rounds in the 16-word block layout, key from
PCG-XSH-RR steps, bounded integers by widening multiply with one correction word, Algorithm R)
and checks the numbers embedded in orvalune-signal/tests/rng_test.cpp, so the C++ test and this
model verify each other. Run directly to print the vectors.
"""

import pathlib
import re

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF
CPP_TEST = pathlib.Path(__file__).resolve().parents[1] / "orvalune-signal" / "tests" / "rng_test.cpp"


def rotl(v, c):
    return ((v << c) & MASK32) | (v >> (32 - c))


def quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)


def block(state, rounds):
    x = list(state)
    for _ in range(rounds // 2):
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13)
        quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15)
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12)
        quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def words_le(data):
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


def expand_seed(seed):
    state = seed & MASK64
    out = bytearray()
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        word = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32
        out += word.to_bytes(4, "little")
    return words_le(bytes(out))


class Stream:
    def __init__(self, seed):
        self.key = expand_seed(seed)
        self.counter = 0
        self.buf = []

    def next_u32(self):
        if not self.buf:
            state = words_le(b"expand 32-byte k") + self.key + [
                self.counter & MASK32, self.counter >> 32, 0, 0]
            self.buf = block(state, 12)
            self.counter += 1
        return self.buf.pop(0)

    def uniform_inclusive(self, high):
        r = high + 1
        if r == 1 << 32:
            return self.next_u32()
        m = self.next_u32() * r
        result, low = m >> 32, m & MASK32
        if low > (1 << 32) - r:
            carry = (self.next_u32() * r) >> 32
            if low + carry > MASK32:
                result += 1
        return result


def reservoir(n, k, stream):
    picked = list(range(k))
    for i in range(k, n):
        j = stream.uniform_inclusive(i)
        if j < k:
            picked[j] = i
    return picked


def vectors():
    s = Stream(42)
    first = [s.next_u32() for _ in range(20)]  # crosses into the second block
    u = Stream(7)
    # Ranges just above 2^31 make the correction word frequent.
    draws = [u.uniform_inclusive(h) for h in (0, 1, 5, 99, 2**31 + 12345, 3 * 2**30, MASK32 - 1)]
    sample = reservoir(50, 10, Stream(42))
    return {
        "kSeed42Key": expand_seed(42),
        "kSeed0Key": expand_seed(0),
        "kSeed42Words": first,
        "kSeed7Draws": draws,
        "kSeed42Reservoir50of10": sample,
    }


def embedded(name):
    text = CPP_TEST.read_text()
    m = re.search(name + r"\[\]\s*=\s*\{([^}]*)\}", text)
    assert m, f"{name} not found in {CPP_TEST}"
    return [int(v.strip().rstrip("uU"), 0) for v in m.group(1).split(",") if v.strip()]


def test_chacha20_block_matches_published_vector():
    # The 20-round block function with key 00..1f, counter 1 and nonce 09 00 00 00 4a 00 00 00
    # 00 00 00 00, as published with the cipher.
    key = words_le(bytes(range(32)))
    state = words_le(b"expand 32-byte k") + key + [1, 0x09000000, 0x4A000000, 0]
    assert block(state, 20) == [
        0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033, 0x9AAA2204,
        0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9, 0xD19C12B5, 0xB94E16DE,
        0xE883D0CB, 0x4E3C50A2]


def test_uniform_draws_are_in_range_and_roughly_uniform():
    s = Stream(1)
    counts = [0] * 6
    for _ in range(6000):
        v = s.uniform_inclusive(5)
        counts[v] += 1
    assert all(800 < c < 1200 for c in counts)


def test_embedded_cpp_vectors_match_this_model():
    for name, values in vectors().items():
        assert embedded(name) == values, name


if __name__ == "__main__":
    for name, values in vectors().items():
        print(f"{name}[] = {{" + ", ".join(f"0x{v:08x}u" if v > 1000 else str(v) for v in values) + "};")
