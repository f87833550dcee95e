#include "host/tray.h"

#include <fmt/format.h>

#include "base/log.h"
#include "host/tray/icon.h"
#include "host/tray/menu_build.h"

namespace quillmar_host::tray {

namespace {
constexpr const char* TARGET = "quillmar_host::tray";
}

void apply(pk::StatusItem& item, const model::Snapshot& snapshot, const model::Snapshot* previous) {
    menu_build::Container menu(std::make_shared<pk::Menu>());
    for (auto& entry : model::entries(snapshot))
        menu_build::append(menu, entry);
    item.set_menu(menu.menu());

    auto cls = icon::class_of(snapshot);
    if (!previous || icon::class_of(*previous) != cls) {
        // A failed icon leaves the one shown before.
        if (auto made = icon::status_icon(cls)) item.set_image(made->image);
    }
    item.set_tooltip(fmt::format("Quillmar: {}", snapshot.status_line()));
}

} // namespace quillmar_host::tray
