/*
 * Turns the plain menu entries into platform menu items and appends each one to a menu or submenu.
 * `append` picks the kind of item from the entry's variant case. For a submenu it recurses into a
 * fresh Container and then attaches that container's menu to the parent item. `Container::put`
 * does every append.
 */
#include "host/tray/menu_build.h"

#include "base/log.h"
#include "base/overloaded.h"

namespace quillmar_host::tray::menu_build {

namespace {
constexpr const char* TARGET = "quillmar_host::tray::menu_build";
}

void Container::put(const std::shared_ptr<pk::MenuItem>& item) {
    if (!menu_->add_item(item))
        QLOG_DEBUG(TARGET, "menu append failed", {"error", "the item is already in a menu"});
}

void append(Container& container, const model::Entry& entry) {
    using namespace model;
    auto item = std::visit(
        quillmar_base::overloaded{
            [](const Text& t) {
                // A Text entry becomes an item with an empty id that is disabled, so it shows as a
                // line that cannot be chosen.
                return std::make_shared<pk::MenuItem>(std::string{}, t.text, false);
            },
            [](const Separator&) { return pk::MenuItem::separator(); },
            [](const Item& i) { return std::make_shared<pk::MenuItem>(i.id, i.title, i.enabled); },
            [](const CheckItem& c) {
                auto it = std::make_shared<pk::MenuItem>(c.id, c.title, c.enabled);
                it->set_state(c.checked ? pk::ControlState::On : pk::ControlState::Off);
                return it;
            },
            [](const Submenu& m) {
                // The parent item has an empty id but stays enabled so that it can open. Its
                // entries are all built into `sub` before the menu is attached to it.
                auto it = std::make_shared<pk::MenuItem>(std::string{}, m.title, true);
                Container sub(std::make_shared<pk::Menu>(m.title));
                for (auto& e : m.entries)
                    append(sub, e);
                it->set_submenu(sub.menu());
                return it;
            },
            [](const Quit&) {
                auto it = std::make_shared<pk::MenuItem>(std::string(Quit::ID),
                                                         std::string(Quit::TITLE), true);
                it->set_key_equivalent("q", pk::modifier::COMMAND);
                return it;
            }},
        entry);
    container.put(item);
}

} // namespace quillmar_host::tray::menu_build
