// Builds the status item's menu from the menu entries.
#pragma once

#include <memory>

#include "host/tray/model.h"
#include "platform/appkit.h"

namespace quillmar_host::tray::menu_build {

namespace pk = quillmar_platform::appkit;

// Where a built item goes: the menu or one of its submenus. `put` appends; a failure is logged
// at DEBUG and the menu goes on without the item.
class Container {
public:
    explicit Container(std::shared_ptr<pk::Menu> menu) : menu_(std::move(menu)) {}
    void put(const std::shared_ptr<pk::MenuItem>& item);
    const std::shared_ptr<pk::Menu>& menu() const { return menu_; }

private:
    std::shared_ptr<pk::Menu> menu_;
};

// Builds the item for one entry (a submenu with all its entries) and appends it.
void append(Container& container, const model::Entry& entry);

} // namespace quillmar_host::tray::menu_build
