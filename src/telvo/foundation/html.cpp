#include "telvo/foundation/html.h"

#include <iomanip>
#include <sstream>

#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

constexpr long long kAgoSecondsLimit = 180;
constexpr long long kSecondsPerMinute = 60;
constexpr long long kSecondsPerHour = 3600;
constexpr int kAgoPrecision = 2;

}  // namespace

std::string htmlEscape(const std::string& text) {
    std::string html;
    html.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
                html += "&quot;";
                break;
            case '&':
                html += "&amp;";
                break;
            case '\'':
                html += "&apos;";
                break;
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            default:
                html += c;
        }
    }
    return html;
}

std::string htmlAnchor(const std::string& href, const std::string& title, const std::string& contentHtml) {
    std::string html = "<a";
    if (!href.empty())
        html += " href=\"" + htmlEscape(href) + "\"";
    if (!title.empty())
        html += " title=\"" + htmlEscape(title) + "\"";
    html += ">";
    if (!contentHtml.empty())
        html += contentHtml + "</a>";
    return html;
}

std::string htmlTable(const char* const* headers, bool border) {
    std::string html = "\n<table ";
    if (border)
        html += "border=1 ";
    html += "cellpadding=2 cellspacing=0>\n";
    if (headers) {
        html += "<tr>";
        for (const char* const* header = headers; *header; ++header)
            html += std::string("<th>") + *header + "</th>";
        html += "</tr>\n";
    }
    return html;
}

std::string htmlCell(unsigned number) {
    return htmlCell(std::to_string(number));
}

std::string htmlCell(double number) {
    std::ostringstream text;
    text << number;
    return htmlCell(text.str());
}

std::string htmlAgo(time_t time, time_t now) {
    if (time == 0)
        return std::string();
    const long long elapsed = static_cast<long long>(now) - static_cast<long long>(time);
    std::ostringstream text;
    if (elapsed < kAgoSecondsLimit) {
        text << elapsed << " sec";
        if (elapsed != 1)
            text << 's';
        return text.str();
    }
    text << std::setprecision(kAgoPrecision);
    if (elapsed < kSecondsPerHour)
        text << static_cast<double>(elapsed) / kSecondsPerMinute << " mins";
    else
        text << static_cast<double>(elapsed) / kSecondsPerHour << " hrs";
    return text.str();
}

std::string htmlAgo(time_t time) {
    return htmlAgo(time, static_cast<time_t>(curTimeMillis64() / 1000));
}

}  // namespace telvo
