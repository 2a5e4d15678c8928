/*
 * Turns catalogue entries into the service's HTML pages and into the order text those pages post.
 * Both paths share orderRecord: renderPage embeds its records in the page as JSON, while
 * orderJsonText wraps them in an order that orderBridgeBody converts to code page 949 and escapes.
 * In the browser kScript does the same work again: it picks the chosen records, fills in the user
 * id and encodes the order with the table from cp949Table. The C++ and script sides therefore have
 * to agree on member names, member order and escaping, and a change to one needs the same change
 * in the other. No state is kept between calls.
 */
#include "Pages.h"

#include "CodePage.h"

#include <cstdio>
#include <map>

namespace devservice {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string hexDigest(std::uint64_t seed, const std::string &fileno) {
    // A made-up 32-digit "hash" field; only its presence matters to the client.
    std::uint64_t a = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
    // std::hash gives equal texts equal values within one run of the program, so a page and an
    // order built in that run agree. Another standard library may give other digits, so they
    // should not be compared with a stored copy.
    std::uint64_t b = std::hash<std::string>{}(fileno) ^ 0xC2B2AE3D27D4EB4Full;
    char text[40];
    // Each half is zero-padded to 16 digits, so the text has 32 digits whatever the values are:
    // seed 0 gives a = 0x1234567 and the first half 0000000001234567. With the closing NUL that
    // takes 33 of the 40 bytes.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return text;
}

// The fourteen fields of one ordered file, in the order the page writes them. The per-file user id is filled
// in by whoever builds the order.
ordered_json orderRecord(const CatalogueEntry &e, const std::string &userid) {
    // ordered_json writes members in the order they are inserted, so moving one of these lines
    // changes the bytes of the order. The page's script copies a record through JSON.parse and
    // JSON.stringify, which keep that order too.
    ordered_json r;
    // No separator is put between folder and name, so a folder name has to bring its own trailing
    // slash: "a/" and "b.zip" give "/a/b.zip", and an empty folder gives "/b.zip".
    r["path"] = "/" + e.folderName + e.realName;
    r["userid"] = userid;
    r["fileno"] = e.fileno;
    r["hash"] = hexDigest(e.seed, e.fileno);
    r["downchk"] = "Y";
    r["mureka_log"] = "0";
    r["bbs_ho"] = e.bbsHo;
    r["cooperation_idx"] = "0";
    r["price"] = "0";
    r["uploader"] = "자료지기";
    r["chkadmin"] = "N";
    r["title"] = e.title;
    r["code_cate2"] = "BD_MV";
    r["content_id"] = "CT" + e.fileno;
    return r;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again. Bytes
// of multi-byte UTF-8 characters are all 0x80 or above, match no case and pass through unchanged.
// Both quote characters are covered, so the result also fits inside a quoted attribute value.
std::string htmlEscape(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// "<" can only stand inside JSON strings, where \u003c means the same; so no "</script" or "<!--" can end or
// disturb the script element that carries the data.
std::string scriptLiteral(const std::string &json) {
    std::string out;
    for (const char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out.push_back(c);
    }
    return out;
}

// Units step at 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". MB is
// the largest unit, so bigger files just show more digits.
std::string humanSize(std::uint64_t size) {
    char text[32];
    if (size >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(size) / (1024.0 * 1024.0));
    else if (size >= 1024)
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(size) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(size));
    return text;
}

// CP949 escapes for every non-ASCII character of the page's data, so the page's script encodes the order
// the same way the server does without carrying a whole code table.
ordered_json cp949Table(const std::string &utf8) {
    // Keyed by the character's UTF-8 bytes, so a repeated character gets one entry and the output
    // order does not depend on where characters occur in the data.
    std::map<std::string, std::string> table;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells the length of the character. For example "가" is EA B0 80: 0xEA &
        // 0xE0 is 0xE0, not 0xC0, but 0xEA & 0xF0 is 0xE0, so n is 3.
        std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
        // A character cut off at the end of the text is left out rather than read as a shorter
        // one.
        if (i + n > utf8.size())
            break;
        if (n > 1) {
            const std::string ch = utf8.substr(i, n);
            // ASCII is not stored because the script's encodeCp949 escapes it by itself; it looks
            // up only code points from 0x80 on, and sends "%3F" for one that is not in the table.
            table.emplace(ch, componentEncode(utf8ToCp949(ch)));
        }
        i += n;
    }
    // Starting from object() makes a table without entries dump as {}. A default-made value would
    // dump as null, and the script's lookup in it would throw.
    ordered_json json = ordered_json::object();
    for (const auto &[ch, escaped] : table)
        json[ch] = escaped;
    return json;
}

// The selectors rely on ids and classes written by renderPage and fileTable, except "on", which
// the script's showTab sets on the tab that matches the address.
const char *kStyle = R"CSS(
body { font-family: 'NanumGothic', 'Noto Sans CJK KR', sans-serif; margin: 0; color: #222; background: #f4f6f9; }
header { background: #23395b; color: #fff; padding: 10px 18px; display: flex; align-items: center; gap: 18px; }
header h1 { font-size: 18px; margin: 0; }
header nav a { color: #cfe0ff; margin-right: 12px; text-decoration: none; }
main { padding: 14px 18px; }
.login { background: #fff; border: 1px solid #dde3ec; padding: 8px 12px; margin-bottom: 12px; }
.login input { width: 110px; margin-right: 8px; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { border-bottom: 1px solid #e5e5e5; padding: 6px 8px; text-align: left; font-size: 13px; }
th { background: #f8fbff; color: #666; }
td.size { text-align: right; white-space: nowrap; }
.actions { margin: 12px 0; }
button { padding: 6px 16px; }
#download { background: #2f6fd6; color: #fff; border: 0; font-weight: bold; }
#note { color: #b03a2e; margin-top: 8px; }
#status { color: #2e7d32; margin-top: 8px; }
pre#body { white-space: pre-wrap; word-break: break-all; font-size: 11px; color: #777; }
.tabs span { margin-right: 10px; padding: 2px 8px; border: 1px solid #ccd; }
.tabs span.on { background: #23395b; color: #fff; }
)CSS";

// Runs as soon as the browser reaches it. A click on the download button goes through checked,
// send and buildBody to the tessarinAction message handler; without that handler the body is still
// shown and a note explains why nothing was sent. buildBody follows the order of the asked
// numbers, repeats a number asked twice and skips one with no record. The elements records, cp949,
// download, note, status and body are used without a null check, so each page kind must contain
// them; the others may be absent. It is pasted raw into a script element, so its text must not
// contain a closing script tag.
const char *kScript = R"JS(
(function () {
  var records = JSON.parse(document.getElementById('records').textContent);
  var table = JSON.parse(document.getElementById('cp949').textContent);
  var keep = /[A-Za-z0-9\-_.!~*'()]/;
  function hex(c) { return '%' + (c < 16 ? '0' : '') + c.toString(16).toUpperCase(); }
  // Code page 949 percent-encoding of a text, escaped like encodeURIComponent.
  function encodeCp949(text) {
    var out = '';
    for (var ch of text) {
      var c = ch.codePointAt(0);
      if (c < 0x80) out += keep.test(ch) ? ch : hex(c);
      else out += (table[ch] !== undefined) ? table[ch] : '%3F';
    }
    return out;
  }
  function bridge() {
    var w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.tessarinAction ? w.messageHandlers.tessarinAction : null;
  }
  function field(id, fallback) {
    var el = document.getElementById(id);
    return el ? el.value : fallback;
  }
  function buildBody(filenos) {
    var userid = field('userid', 'tester');
    var order = { code: 'REQ_DOWNLOAD', userid: userid, userpw: field('userpw', ''), fileinfo: [] };
    filenos.forEach(function (no) {
      records.forEach(function (r) {
        if (r.fileno === no) {
          var copy = JSON.parse(JSON.stringify(r));
          copy.userid = userid;
          order.fileinfo.push(copy);
        }
      });
    });
    return encodeCp949(JSON.stringify(order));
  }
  function send(filenos) {
    var note = document.getElementById('note'), status = document.getElementById('status');
    note.textContent = ''; status.textContent = '';
    if (filenos.length === 0) { note.textContent = '받을 파일을 먼저 선택하세요.'; return null; }
    var body = buildBody(filenos);
    document.getElementById('body').textContent = body;
    var handler = bridge();
    if (!handler) {
      note.textContent = '앱 연결을 찾을 수 없습니다. TessarinX 안에서 열어야 다운로드가 시작됩니다.';
      return body;
    }
    handler.postMessage(body);
    status.textContent = filenos.length + '개 파일을 다운로드 목록에 보냈습니다.';
    return body;
  }
  function checked() {
    var list = [];
    document.querySelectorAll('input.pick:checked').forEach(function (box) { list.push(box.value); });
    return list;
  }
  document.getElementById('download').addEventListener('click', function () { send(checked()); });
  var all = document.getElementById('all');
  if (all) all.addEventListener('change', function () {
    document.querySelectorAll('input.pick').forEach(function (box) { box.checked = all.checked; });
  });
  var login = document.getElementById('login');
  if (login) login.addEventListener('click', function () {
    document.getElementById('welcome').textContent = field('userid', '') + ' 님, 환영합니다.';
  });
  var popup = document.getElementById('open-popup');
  if (popup) popup.addEventListener('click', function (ev) {
    ev.preventDefault();
    window.open('/popup', 'tessarin_popup', 'width=520,height=420');
  });
  var close = document.getElementById('close');
  if (close) close.addEventListener('click', function () { window.close(); });
  var tabs = document.getElementById('tabs');
  function showTab() {
    if (!tabs) return;
    var params = {};
    location.hash.replace(/^#/, '').split('&').forEach(function (kv) {
      var p = kv.split('='); if (p[0]) params[p[0]] = p[1] || '';
    });
    tabs.querySelectorAll('span').forEach(function (s) {
      s.className = (params[s.dataset.key] === s.dataset.value) ? 'on' : '';
    });
  }
  window.addEventListener('hashchange', showTab);
  showTab();
  // For tests that drive the page by script: tessarinxOrder(['1001']) posts like the button does.
  window.tessarinxOrder = function (filenos) { return send(filenos.map(String)); };
  window.tessarinxBody = function (filenos) { return buildBody(filenos.map(String)); };
  // A page opened at "#order=1001,1003" posts that order once, as a press of the button would: a way for
  // tests to order through the real program without a script of their own.
  var ordered = /(?:^#|&)order=([0-9,]+)/.exec(location.hash);
  if (ordered) send(ordered[1].split(','));
})();
)JS";

// The script depends on this markup: it collects the value of each checked "pick" box and compares
// it with the records' fileno, and the box "all" sets every "pick" box. The wrapped form adds two
// outer divs, closed again at the end. An entry without a known size shows as "0 B".
std::string fileTable(const std::vector<CatalogueEntry> &files, bool wrapped) {
    std::string html;
    if (wrapped)
        html += "<div class=\"my_contents_area\"><div class=\"cont_table\">";
    html += "<table><thead><tr><th><input type=\"checkbox\" id=\"all\" title=\"전체 선택\"></th>"
            "<th>제목</th><th>파일 이름</th><th>폴더</th><th>크기</th></tr></thead><tbody>\n";
    for (const auto &e : files) {
        const std::string id = "pick-" + htmlEscape(e.fileno);
        html += "<tr><td><input type=\"checkbox\" class=\"pick\" id=\"" + id + "\" value=\"" +
                htmlEscape(e.fileno) + "\"></td><td><label for=\"" + id + "\">" + htmlEscape(e.title) +
                "</label></td><td>" + htmlEscape(e.realName) + "</td><td>" +
                (e.folderName.empty() ? "-" : htmlEscape(e.folderName)) + "</td><td class=\"size\">" +
                humanSize(e.size.value_or(0)) + "</td></tr>\n";
    }
    html += "</tbody></table>";
    if (wrapped)
        html += "</div></div>";
    return html;
}

} // namespace

std::string orderJsonText(const std::vector<CatalogueEntry> &files, const OrderOptions &options) {
    ordered_json order;
    // The members go in as code, userid, userpw, fileinfo, the order in which the script's
    // buildBody writes them.
    order["code"] = options.code;
    order["userid"] = options.userid;
    order["userpw"] = options.userpw;
    // An explicit array makes an order without files carry "fileinfo":[] as the script's does,
    // instead of null.
    order["fileinfo"] = ordered_json::array();
    for (const auto &e : files)
        order["fileinfo"].push_back(orderRecord(e, options.userid));
    return order.dump();
}

std::string orderBridgeBody(const std::vector<CatalogueEntry> &files, const OrderOptions &options) {
    // The conversion comes first because the escapes stand for code page 949 bytes. Escaping the
    // UTF-8 text would give three escapes for a Hangul syllable where code page 949 has two bytes.
    return componentEncode(utf8ToCp949(orderJsonText(files, options)));
}

std::string renderPage(PageKind kind, const std::vector<CatalogueEntry> &files) {
    // An empty catalogue has to give [] here: the script calls records.forEach, which would fail
    // on null. The user id stays empty in these records because buildBody sets it from the input
    // field when an order is made.
    ordered_json records = ordered_json::array();
    for (const auto &e : files)
        records.push_back(orderRecord(e, ""));
    // The same text feeds the records element and the cp949 table, so each non-ASCII character a
    // record can send has an entry. Characters typed into the login fields may have none.
    const std::string recordsJson = records.dump();

    std::string title;
    std::string intro;
    switch (kind) {
    case PageKind::Home:
        title = "테사린 자료실";
        intro = "<p>받고 싶은 파일을 고르고 <b>다운로드</b>를 누르세요.</p>";
        break;
    case PageKind::Contents:
        title = "인기 자료 TOP 100";
        // showTab compares data-key and data-value with the address fragment:
        // "#tab=top100&tab2=BD_MV" marks the first two spans, one for each key.
        intro = "<div class=\"tabs\" id=\"tabs\"><span data-key=\"tab\" data-value=\"top100\">TOP 100</span>"
                "<span data-key=\"tab2\" data-value=\"BD_MV\">영화</span>"
                "<span data-key=\"tab2\" data-value=\"BD_DR\">드라마</span></div>";
        break;
    case PageKind::MyContents:
        title = "내 자료함";
        intro = "<div class=\"tabs\" id=\"tabs\"><span data-key=\"tab\" data-value=\"1\">구매한 자료</span>"
                "<span data-key=\"tab\" data-value=\"2\">받은 자료</span>"
                "<span data-key=\"tab\" data-value=\"3\">찜한 자료</span></div>";
        break;
    case PageKind::Popup:
        title = "빠른 다운로드";
        intro = "<p>이 창에서도 바로 받을 수 있습니다.</p>";
        break;
    }

    std::string html = "<!DOCTYPE html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\"><title>" + title +
                       "</title>\n<style>" + kStyle + "</style></head><body>\n";
    // The popup has no navigation and so no "open-popup" link; the script attaches that handler
    // only when the element exists.
    if (kind != PageKind::Popup) {
        html += "<header><h1>테사린 자료실</h1><nav><a href=\"/\">홈</a>"
                "<a href=\"/contents/#tab=top100&amp;tab2=BD_MV\">TOP 100</a>"
                "<a href=\"/my_contents/#tab=3\">찜한 자료</a>"
                "<a href=\"/popup\" id=\"open-popup\">빠른 다운로드 창</a></nav></header>\n";
    }
    html += "<main><h2>" + title + "</h2>" + intro;
    // These values equal the defaults of OrderOptions, so an untouched page orders as the same
    // user as orderBridgeBody with default options. The script reads both fields at each order, so
    // edits count without pressing the login button.
    html += "<div class=\"login\"><label>아이디 <input id=\"userid\" value=\"tester\"></label>"
            "<label>비밀번호 <input id=\"userpw\" type=\"password\" value=\"test1234\"></label>";
    if (kind != PageKind::Popup)
        html += "<button id=\"login\" type=\"button\">로그인</button> <span id=\"welcome\"></span>";
    html += "</div>\n";
    html += fileTable(files, kind == PageKind::MyContents);
    html += "\n<div class=\"actions\"><button id=\"download\" type=\"button\">다운로드</button>";
    if (kind == PageKind::Popup)
        html += " <button id=\"close\" type=\"button\">창 닫기</button>";
    html += "<div id=\"note\"></div><div id=\"status\"></div></div>\n<pre id=\"body\"></pre></main>\n";
    // With the type application/json the browser keeps the element as data and does not run it;
    // the script reads it through textContent.
    html += "<script type=\"application/json\" id=\"records\">" + scriptLiteral(recordsJson) + "</script>\n";
    html += "<script type=\"application/json\" id=\"cp949\">" +
            scriptLiteral(cp949Table(recordsJson).dump()) + "</script>\n";
    // The script stands last because it looks up its elements at once, and those further down
    // would not exist yet. The std::string is needed since two character pointers cannot be added.
    html += std::string("<script>") + kScript + "</script>\n</body></html>\n";
    return html;
}

} // namespace devservice
