/*
 * Maps a changelog document to flagged members and back. Parsing checks types only and leaves
 * absent fields unset, validation then asks for all seven fields, and writing skips what is unset,
 * so a partly filled record can still be written.
 */
#include "telvo/s/catalog/types/type_changelog.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::readField;
using catalog_type::required;

const std::string ChangelogType::ConfigNS = "config.changelog";

const BSONField<std::string> ChangelogType::changeID("_id");
const BSONField<std::string> ChangelogType::server("server");
const BSONField<std::string> ChangelogType::clientAddr("clientAddr");
const BSONField<Date_t> ChangelogType::time("time");
const BSONField<std::string> ChangelogType::what("what");
const BSONField<std::string> ChangelogType::ns("ns");
const BSONField<BSONObj> ChangelogType::details("details");

bool ChangelogType::parseBSON(const BSONObj& source, std::string* errMsg) {
    // Without clearing first, a field absent from source would keep its value from an earlier
    // parse.
    clear();
    // The && chain stops at the first refusal, so its message is kept and later members stay
    // unset.
    return readField(source, changeID, &_changeID, errMsg) && readField(source, server, &_server, errMsg) &&
        readField(source, clientAddr, &_clientAddr, errMsg) && readField(source, time, &_time, errMsg) &&
        readField(source, what, &_what, errMsg) && readField(source, ns, &_ns, errMsg) &&
        readField(source, details, &_details, errMsg);
}

bool ChangelogType::isValid(std::string* errMsg) const {
    // The list's order decides which missing field is named when several are absent.
    return catalog_type::allSet({required(changeID, _changeID), required(server, _server),
                                 required(clientAddr, _clientAddr), required(time, _time), required(what, _what),
                                 required(ns, _ns), required(details, _details)},
                                errMsg);
}

BSONObj ChangelogType::toBSON() const {
    // The append order fixes the field order of the written document, whatever order source had.
    BSONObjBuilder builder;
    appendIfSet(builder, changeID, _changeID);
    appendIfSet(builder, server, _server);
    appendIfSet(builder, clientAddr, _clientAddr);
    appendIfSet(builder, time, _time);
    appendIfSet(builder, what, _what);
    appendIfSet(builder, ns, _ns);
    appendIfSet(builder, details, _details);
    return builder.obj();
}

}  // namespace telvo
