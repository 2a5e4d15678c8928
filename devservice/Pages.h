#pragma once

#include "Catalogue.h"

#include <string>
#include <vector>

namespace devservice {

struct OrderOptions {
    std::string userid = "tester";
    std::string userpw = "test1234";
    std::string code = "REQ_DOWNLOAD";
};

// The order's JSON text, UTF-8, exactly as the page's script writes it with JSON.stringify.
std::string orderJsonText(const std::vector<CatalogueEntry> &files, const OrderOptions &options);

// What the page posts to the bridge: the order text in code page 949, escaped like encodeURIComponent.
std::string orderBridgeBody(const std::vector<CatalogueEntry> &files, const OrderOptions &options);

enum class PageKind { Home, Contents, MyContents, Popup };

// A whole HTML page (UTF-8) listing the catalogue, able to post orders through the bridge.
std::string renderPage(PageKind kind, const std::vector<CatalogueEntry> &files);

} // namespace devservice
