#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>

namespace protocol {

// Reads the plain form of a record straight into its fields, without a JSON tree: an order or an answer
// may name 100,000 files, and a tree of them costs several times the text. It declines (a read returns
// false) whatever it does not read plainly: a key given twice or written with an escape, a raw control
// character, an escape outside JSON's own, a number other than a short integer, nesting deeper than a
// record has, a byte-order mark, and of course anything that is not JSON. Its callers then read the text
// through Qt's JSON tree, so that what is taken and refused, and the reason given, stay Qt's.
class PlainJsonReader {
public:
    explicit PlainJsonReader(QByteArrayView text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    // One object. `known` maps each key to its bit (0 for a key the record ignores), and `member(bit)` is
    // called with the reader at the member's value and must read it (or skip it) and return true, or
    // return false to decline. A known key given twice declines.
    template <typename Known, typename Member>
    bool readObject(Known &&known, Member &&member, std::uint32_t &seen) {
        skipSpace();
        if (!take('{'))
            return false;
        skipSpace();
        if (take('}'))
            return true;
        do {
            skipSpace();
            QByteArrayView key;
            if (!readKey(key))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            const std::uint32_t bit = known(key);
            if (bit != 0) {
                if (seen & bit)
                    return false;
                seen |= bit;
            }
            if (!member(bit))
                return false;
            skipSpace();
        } while (take(','));
        return take('}');
    }

    // An array: `element()` reads each element and returns false to decline.
    template <typename Element> bool readArray(Element &&element) {
        skipSpace();
        if (!take('['))
            return false;
        skipSpace();
        if (take(']'))
            return true;
        do {
            skipSpace();
            if (!element())
                return false;
            skipSpace();
        } while (take(','));
        return take(']');
    }

    // The last text read for one field, shared by the next entry that repeats it byte for byte: many
    // entries of a record carry the same user, folder or price, and one copy spares the allocation.
    struct Repeat {
        QByteArrayView raw;
        QString text;
    };
    bool readString(QString &out, Repeat *repeat = nullptr);
    // Any value a record ignores, read only to be sure the text is JSON.
    bool skipValue(int depth = 0);
    // Nothing but space is left.
    bool atEnd() {
        skipSpace();
        return m_p == m_end;
    }

private:
    bool take(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }
    bool readKey(QByteArrayView &key);
    // The raw bytes of a string up to its closing quote; declines a raw control character.
    bool scanString(QByteArrayView &raw, bool &escaped, bool &ascii);
    static bool unescape(QByteArrayView raw, QString &out);
    bool takeWord(const char *word);

    const char *m_p;
    const char *m_end;
};

// A record read entry by entry: by the plain reader, else by the tree one, each handing its entries to
// `take`. When the plain reader declines after it has handed entries over, `restart` comes first, so that
// the entries come again from the first.
template <typename Entry, typename Plain, typename Tree>
auto readPlainElseTree(Plain &&plain, Tree &&tree, const std::function<void(Entry &&)> &take,
                       const std::function<void()> &restart) {
    bool handedOver = false;
    const std::function<void(Entry &&)> counted = [&](Entry &&entry) {
        handedOver = true;
        take(std::move(entry));
    };
    if (auto read = plain(counted))
        return read;
    if (handedOver)
        restart();
    return tree(take);
}

} // namespace protocol
