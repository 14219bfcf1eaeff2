// Data URLs written straight into a new string object.
#include "quorvel/data_url.hpp"

#include <cstring>

namespace quorvel {

namespace {

// Turns the bytes of a Python buffer into Base64 text behind a given prefix. data_url works out
// the exact length first and keeps the buffer's view open while encode reads from it; encode
// writes four characters for each three bytes through the pair table, then pads the tail.
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two Base64 characters for every 12-bit value: one table look-up per half of a group.
struct PairTable {
    char pairs[4096][2];
    PairTable() {
        for (int i = 0; i < 4096; ++i) {
            pairs[i][0] = ALPHABET[i >> 6];
            pairs[i][1] = ALPHABET[i & 63];
        }
    }
};

void encode(const unsigned char *in, size_t n, char *out) {
    static const PairTable table;  // plain data: safe as a static
    size_t whole = n - n % 3;
    for (size_t i = 0; i < whole; i += 3, out += 4) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        std::memcpy(out, table.pairs[v >> 12], 2);
        std::memcpy(out + 2, table.pairs[v & 0xfff], 2);
    }
    size_t rest = n - whole;
    if (!rest) return;
    // One or two bytes are left, set at the top of a 24-bit group. A lone 0x4D gives indices 19
    // and 16, so "TQ==".
    uint32_t v = (uint32_t)in[whole] << 16 | (rest == 2 ? (uint32_t)in[whole + 1] << 8 : 0);
    out[0] = ALPHABET[v >> 18];
    out[1] = ALPHABET[(v >> 12) & 63];
    out[2] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out[3] = '=';
}

struct BufferView {
    Py_buffer view;
    explicit BufferView(nb::handle data) { check(PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE)); }
    ~BufferView() { PyBuffer_Release(&view); }
    // A copy would release the same view twice.
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
};

}  // namespace

nb::str data_url(const char *prefix, nb::handle data) {
    BufferView bytes(data);
    size_t n = (size_t)bytes.view.len, plen = std::strlen(prefix);
    // Dividing keeps the test itself from overflowing, and the spare group covers the rounding up
    // below.
    if (n / 3 >= (size_t)(PY_SSIZE_T_MAX - plen) / 4 - 1) raise(PyExc_OverflowError, "data too large for a data URL");
    size_t length = plen + (n + 2) / 3 * 4;
    // A maximum character of 127 gives one byte per character, so the text can be filled in place.
    nb::object out = check(PyUnicode_New((Py_ssize_t)length, 127));
    char *text = (char *)PyUnicode_1BYTE_DATA(out.ptr());
    std::memcpy(text, prefix, plen);
    encode((const unsigned char *)bytes.view.buf, n, text + plen);
    return nb::borrow<nb::str>(out);
}

}  // namespace quorvel
