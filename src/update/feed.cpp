/*
 * Parses the release feed JSON without exceptions and builds a Descriptor for one target platform.
 * A failure returns an error text naming the first missing or malformed field.
 */
#include "update/feed.h"

#include <nlohmann/json.hpp>

#include "update/version.h"

namespace qvn::update {

Result<Descriptor> parse_feed(std::string_view text, const std::string& target) {
    using nlohmann::json;
    auto bad = [](const std::string& why) { return error("feed de versiones inválido: " + why); };
    // With exceptions off, bad input yields a discarded value instead of throwing, which the next
    // line checks.
    json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return bad("no es JSON");
    if (!doc.is_object()) return bad("no es un objeto");

    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return bad("falta \"version\"");
    Descriptor d;
    d.version = version->get<std::string>();
    // A version that parse_version rejects makes the whole feed invalid, even when the target
    // entry is fine.
    if (!parse_version(d.version)) return bad("versión \"" + d.version + "\" no reconocida");
    // notes and pub_date are optional: absent or non-string values leave them empty instead of
    // failing.
    if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) d.notes = notes->get<std::string>();
    if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) d.pub_date = date->get<std::string>();

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return bad("falta \"platforms\"");
    // Only the entry for target is read, so a broken entry for another platform does not fail the
    // parse.
    auto entry = platforms->find(target);
    if (entry == platforms->end() || !entry->is_object()) return bad("no hay descarga para " + target);
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    // An empty url or signature counts as missing.
    if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
        return bad("falta \"url\" para " + target);
    if (signature == entry->end() || !signature->is_string() || signature->get<std::string>().empty())
        return bad("falta \"signature\" para " + target);
    d.url = url->get<std::string>();
    d.signature = signature->get<std::string>();
    return d;
}

} // namespace qvn::update
