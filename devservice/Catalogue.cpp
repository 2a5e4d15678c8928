/*
 * Keeps a list of file entries read from JSON and supplies the bytes behind them. Entries come in
 * through loadFile or add and leave as copies, with one mutex around the list, so a caller's entry
 * stays as it was when the catalogue changes later. FileContent::open then turns an entry into
 * readable content: a regular file on disk if there is one under the entry's temp name, otherwise
 * a stream computed from the entry's seed. Both kinds are read by offset, so ranges can be fetched
 * in any order and repeated with the same result for a given seed.
 */
#include "Catalogue.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace devservice {
namespace {

// Both multipliers are odd and each shift-xor can be undone, so no two inputs share an output.
// Inputs that differ in one bit come out unrelated, which lets generateBytes feed it plain
// counters.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Reads a string field, or a number written as one (sizes and seeds are convenient as numbers in hand-made
// catalogues).
bool readText(const nlohmann::json &json, const char *key, std::string &out, bool required,
              std::string &error) {
    const auto it = json.find(key);
    // An absent optional field counts as success and leaves `out` as it was, so the caller sees an
    // empty string for it.
    if (it == json.end()) {
        if (required)
            error = std::string("missing \"") + key + "\"";
        return !required;
    }
    if (it->is_string()) {
        out = it->get<std::string>();
        return true;
    }
    // Negative numbers and fractions are not unsigned in the parser's terms and fall through to
    // the error.
    if (it->is_number_unsigned()) {
        out = std::to_string(it->get<std::uint64_t>());
        return true;
    }
    error = std::string("\"") + key + "\" must be a string";
    return false;
}

bool parseUnsigned(const std::string &text, std::uint64_t &out) {
    // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. The digit
    // check also keeps out the signs and leading blanks that strtoull would accept.
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    // strtoull reports overflow through errno alone and does not clear it on success, so it is
    // zeroed first. 99999999999999999999 passes the length check and is refused here.
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

} // namespace

// Returns nothing and sets `error` at the first field that fails. Size, seed and reported size are
// read as text first, so that a string and a number take the same path through parseUnsigned.
std::optional<CatalogueEntry> CatalogueEntry::fromJson(const nlohmann::json &json, std::string &error) {
    if (!json.is_object()) {
        error = "an entry must be a JSON object";
        return std::nullopt;
    }
    CatalogueEntry entry;
    std::string sizeText;
    std::string seedText;
    std::string reportedText;
    if (!readText(json, "fileno", entry.fileno, true, error) ||
        !readText(json, "bbs_ho", entry.bbsHo, true, error) ||
        !readText(json, "real_name", entry.realName, true, error) ||
        !readText(json, "folder_name", entry.folderName, false, error) ||
        !readText(json, "temp_name", entry.tempName, true, error) ||
        !readText(json, "title", entry.title, false, error) ||
        !readText(json, "size", sizeText, false, error) || !readText(json, "seed", seedText, false, error) ||
        !readText(json, "reported_size", reportedText, false, error))
        return std::nullopt;
    if (entry.fileno.empty() || entry.tempName.empty()) {
        error = "\"fileno\" and \"temp_name\" must not be empty";
        return std::nullopt;
    }
    // FileContent::open joins this name to the files directory, so a separator or ".." would lead
    // out of it.
    if (entry.tempName.find('/') != std::string::npos || entry.tempName == "..") {
        error = "\"temp_name\" must be a plain file name";
        return std::nullopt;
    }
    // An empty string is treated like an absent field: the optional stays unset, which is
    // different from a size of 0.
    if (!sizeText.empty()) {
        std::uint64_t size = 0;
        if (!parseUnsigned(sizeText, size)) {
            error = "\"size\" must be a non-negative integer";
            return std::nullopt;
        }
        entry.size = size;
    }
    if (!reportedText.empty()) {
        std::uint64_t size = 0;
        if (!parseUnsigned(reportedText, size)) {
            error = "\"reported_size\" must be a non-negative integer";
            return std::nullopt;
        }
        entry.reportedSize = size;
    }
    if (!seedText.empty() && !parseUnsigned(seedText, entry.seed)) {
        error = "\"seed\" must be a non-negative integer";
        return std::nullopt;
    }
    if (entry.title.empty())
        entry.title = entry.realName;
    return entry;
}

// Example: offset 13, length 10 gives block 1 and skip 5. The first copy takes bytes 5 to 7 of
// block 1, the loop has nothing to do with the 7 bytes left, and the tail takes bytes 0 to 6 of
// block 2.
void generateBytes(std::uint64_t seed, std::uint64_t offset, char *out, std::size_t length) {
    // One 64-bit word per 8-byte block, a pure function of (seed, block index), so every range stands alone.
    const std::uint64_t key = mix64(seed ^ 0x7E55A21C0FFEE123ull);
    std::uint64_t block = offset / 8;
    const unsigned skip = static_cast<unsigned>(offset % 8);
    // The bytes are laid out lowest first by hand, so the stream is the same on machines of either
    // byte order.
    auto word = [key](std::uint64_t index) {
        const std::uint64_t v = mix64(key + index * 0x9E3779B97F4A7C15ull);
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(v >> (8 * i));
        std::uint64_t le;
        std::memcpy(&le, bytes, 8);
        return le;
    };
    if (skip != 0 && length > 0) {
        const std::uint64_t w = word(block++);
        // The range may end inside its first block: offset 3 with length 2 copies 2 bytes, not 5,
        // and leaves nothing for the steps below.
        const std::size_t n = std::min<std::size_t>(8 - skip, length);
        std::memcpy(out, reinterpret_cast<const char *>(&w) + skip, n);
        out += n;
        length -= n;
    }
    while (length >= 8) {
        const std::uint64_t w = word(block++);
        std::memcpy(out, &w, 8);
        out += 8;
        length -= 8;
    }
    if (length > 0) {
        const std::uint64_t w = word(block);
        std::memcpy(out, &w, length);
    }
}

// A disk file decides the size itself and the entry's size is then ignored. If the file is
// missing, cannot be opened or is not regular, the content is generated instead, without an error.
// The object owns the descriptor and closes it when the last shared_ptr goes.
std::shared_ptr<FileContent> FileContent::open(const CatalogueEntry &entry,
                                               const std::filesystem::path &filesDir) {
    std::shared_ptr<FileContent> content(new FileContent);
    content->m_seed = entry.seed;
    if (!filesDir.empty()) {
        const std::string path = (filesDir / entry.tempName).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            content->m_fd = fd;
            content->m_size = static_cast<std::uint64_t>(st.st_size);
            return content;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // Without a stated size the generated file is empty.
    content->m_size = entry.size.value_or(0);
    return content;
}

FileContent::~FileContent() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Fills the whole buffer or returns false. Generated content is not checked against m_size, so
// callers keep offset and length inside size().
bool FileContent::read(std::uint64_t offset, char *out, std::size_t length) const {
    if (m_fd < 0) {
        generateBytes(m_seed, offset, out, length);
        return true;
    }
    while (length > 0) {
        // pread leaves the descriptor's position alone, so several threads can read the same
        // content at once. It may return less than asked, hence the loop.
        const ssize_t n = ::pread(m_fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the range did, for instance because it was shortened
        // after open() took its size.
        if (n <= 0)
            return false;
        out += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Catalogue::loadFile(const std::filesystem::path &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path.string();
        return false;
    }
    // With exceptions switched off, a syntax error yields a discarded value, tested next.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) {
        error = path.string() + " is not JSON";
        return false;
    }
    // Either a list of entries or an object holding one under "files".
    if (json.is_object() && json.contains("files"))
        json = json["files"];
    if (!json.is_array()) {
        error = path.string() + ": expected a list of entries";
        return false;
    }
    // Entries are gathered here and added after the last one has parsed, so a bad entry leaves the
    // catalogue unchanged.
    std::vector<CatalogueEntry> entries;
    for (std::size_t i = 0; i < json.size(); ++i) {
        std::string entryError;
        auto entry = CatalogueEntry::fromJson(json[i], entryError);
        if (!entry) {
            error = path.string() + ": entry " + std::to_string(i) + ": " + entryError;
            return false;
        }
        entries.push_back(std::move(*entry));
    }
    for (auto &entry : entries)
        add(std::move(entry));
    return true;
}

// The fileno is the key. A known one is replaced in place and keeps its position in all(); a new
// one goes to the end. Temp names are not compared, so two entries may share one.
void Catalogue::add(CatalogueEntry entry) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const CatalogueEntry &e) { return e.fileno == entry.fileno; });
    if (it != m_entries.end())
        *it = std::move(entry);
    else
        m_entries.push_back(std::move(entry));
}

// Returns false when no entry has this fileno. The rest keep their order.
bool Catalogue::remove(const std::string &fileno) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const CatalogueEntry &e) { return e.fileno == fileno; });
    if (it == m_entries.end())
        return false;
    m_entries.erase(it);
    return true;
}

// Returns a copy, since a reference into the vector could dangle as soon as the lock is released.
std::optional<CatalogueEntry> Catalogue::byFileno(const std::string &fileno) const {
    std::lock_guard lock(m_mutex);
    for (const auto &e : m_entries)
        if (e.fileno == fileno)
            return e;
    return std::nullopt;
}

// If several entries share a temp name, the one earliest in the list wins.
std::optional<CatalogueEntry> Catalogue::byTempName(const std::string &tempName) const {
    std::lock_guard lock(m_mutex);
    for (const auto &e : m_entries)
        if (e.tempName == tempName)
            return e;
    return std::nullopt;
}

std::vector<CatalogueEntry> Catalogue::all() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

} // namespace devservice
