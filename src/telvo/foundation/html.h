// The HTML helpers of the replica-set status pages, also used by the HTML
// form of the rings of recent log lines. Each returns a fragment as a string;
// the pages concatenate them. Pure functions, any thread.
#pragma once

#include <string>

namespace telvo {

// "<a", the href and title attributes when not empty, ">", then the content
// and "</a>" when the content is not empty; with an empty content the element
// is left open for the caller to close.
inline std::string htmlAnchor(const std::string& href,
                              const std::string& title,
                              const std::string& content) {
    std::string html = "<a";
    if (!href.empty())
        html += " href=\"" + href + "\"";
    if (!title.empty())
        html += " title=\"" + title + "\"";
    html += ">";
    if (!content.empty())
        html += content + "</a>";
    return html;
}

// The text in a red span, or unchanged without the flag.
inline std::string htmlRed(const std::string& text, bool color = true) {
    if (!color)
        return text;
    return "<span style=\"color:#A00;\">" + text + "</span>";
}

}  // namespace telvo
