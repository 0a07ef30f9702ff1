#pragma once

#include <memory>

#include "platform/linux/local_window.hpp"

namespace kestrimond {

// The web engine's side of the window "main": the WebKitGTK view, the frame's own URI scheme serving the
// embedded page with its content security policy, and the page bridge `window.__KESTRIMOND__`. Only the
// window process and the tests link it; the resident agent process holds no web engine.
std::shared_ptr<const PageViewFactory> web_page_view();

} // namespace kestrimond
