// The HTML helpers of the replica-set status pages, also used by the HTML
// form of the rings of recent log lines. Each returns a fragment as a string;
// the pages concatenate them. Pure functions, any thread.
//
// Arguments named html are fragments that the caller has made safe; every
// other text argument is plain text, which the helper escapes where it
// writes it into an attribute value. Text shown as content (the texts of the
// table helpers, an anchor's content) is the caller's to escape with
// htmlEscape: replica-set pages show host names, messages and documents that
// peers supplied.
#pragma once

#include <ctime>
#include <string>

namespace telvo {

// text with '"', '&', '\'', '<' and '>' replaced by their character
// references; fit for element content and for quoted attribute values.
std::string htmlEscape(const std::string& text);

// "<a", the href and title attributes when not empty (their values
// escaped), ">", then the content and "</a>" when the content is not empty;
// with an empty content the element is left open for the caller to close.
std::string htmlAnchor(const std::string& href, const std::string& title, const std::string& contentHtml);

// The text in a red span, or unchanged without the flag.
inline std::string htmlRed(const std::string& html, bool color = true) {
    if (!color)
        return html;
    return "<span style=\"color:#A00;\">" + html + "</span>";
}

// The text in a grey span, or unchanged without the flag.
inline std::string htmlGrey(const std::string& html, bool color = true) {
    if (!color)
        return html;
    return "<span style=\"color:#888;\">" + html + "</span>";
}

// The start of a table, with a header row of headers (a null-terminated list
// of fragments) when headers is not null.
std::string htmlTable(const char* const* headers = nullptr, bool border = true);

inline std::string htmlTableEnd() {
    return "</table>\n\n";
}
inline std::string htmlRowStart() {
    return "<tr>";
}
inline std::string htmlRowEnd() {
    return "</tr>\n";
}
inline std::string htmlLabelRow(const std::string& labelHtml, const std::string& valueHtml) {
    return "<tr><td>" + labelHtml + "</td><td>" + valueHtml + "</td></tr>\n";
}
inline std::string htmlCell(const std::string& html) {
    return "<td>" + html + "</td>";
}
// The number in decimal.
std::string htmlCell(unsigned number);
// The number in a stream's default notation (6 significant digits).
std::string htmlCell(double number);
inline std::string htmlParagraph(const std::string& html) {
    return "<p>" + html + "</p>\n";
}

// How long ago time (seconds since the epoch) was at now: "" for a time of
// 0, "<n> sec(s)" below 180 seconds, else minutes below an hour ("<m> mins")
// or hours ("<h> hrs") with 2 significant digits.
std::string htmlAgo(time_t time, time_t now);
// The same at the current time.
std::string htmlAgo(time_t time);

}  // namespace telvo
