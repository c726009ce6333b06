// Registers the embedded shell-helper scripts (shell_scripts.h) as the
// scripts every scope and every connected scope run, at start-up, before
// any scope is made. The benchmark natives of the same record keep whatever
// was registered for them.
#include <algorithm>
#include <iterator>

#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/shell_scripts.h"

namespace telvo {
namespace {

const bool shellScriptsRegistered = [] {
    EmbeddedScripts scripts = embeddedScripts();
    scripts.assertScript = &shell_scripts::assertJs;
    scripts.typesScript = &shell_scripts::typesJs;
    static_assert(std::size(shell_scripts::connected) == std::size(EmbeddedScripts{}.core));
    std::copy(std::begin(shell_scripts::connected), std::end(shell_scripts::connected), scripts.core);
    setEmbeddedScripts(scripts);
    return true;
}();

}  // namespace
}  // namespace telvo
