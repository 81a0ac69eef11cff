#include "accessible_tree.hpp"

#include <algorithm>

namespace quillora::ui::detail {

namespace {

enum Flag : std::uint8_t {
    kHidden = 1,  // left out with everything inside it
    kNamed = 2,   // inside a control whose name covers its texts
};

// Whether a person acts on the element itself: it listens for clicks, takes text, is a list, or
// the view gave it a role.
bool is_control(const Element& element) {
    if (const AccessibleInfo* info = element.accessible();
        info && info->role != AccessibleRole::Inferred && info->role != AccessibleRole::Hidden &&
        info->role != AccessibleRole::Shortcut) {
        return true;
    }
    if (element.kind() == Element::Kind::List) return true;
    if (const KeyHandling* keys = element.key_handling(); keys && keys->input) return true;
    const Listeners* l = element.listeners();
    return l && !l->click.empty();
}

AccessibleRole inferred_role(const Element& element, const Element* parent, bool named,
                             bool holds_controls) {
    if (const AccessibleInfo* info = element.accessible();
        info && info->role != AccessibleRole::Inferred) {
        return info->role;
    }
    if (element.kind() == Element::Kind::List) return AccessibleRole::List;
    if (parent && parent->kind() == Element::Kind::List) return AccessibleRole::ListItem;
    // The input element of a field that is exposed itself is part of it.
    if (const KeyHandling* keys = element.key_handling(); keys && keys->input && !named) {
        return AccessibleRole::EditableText;
    }
    // A clickable box around other controls (a modal that keeps clicks from its backdrop, a
    // header that opens what it shows) is no button: its controls and texts are exposed apart.
    if (const Listeners* l = element.listeners(); l && !l->click.empty() && !holds_controls) {
        return AccessibleRole::Button;
    }
    if (element.kind() == Element::Kind::Text && !named && !element.text_content().empty()) {
        return AccessibleRole::Text;
    }
    return AccessibleRole::Inferred;  // not exposed
}

std::string collapse_white_space(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// The texts an element shows, joined by spaces; what is hidden from assistive technology (a key
// cap beside a label) is left out.
void collect_text(const Element& e, std::string& out) {
    if (e.style().display == Display::None) return;
    if (const AccessibleInfo* info = e.accessible();
        info && (info->role == AccessibleRole::Hidden || info->role == AccessibleRole::Shortcut)) {
        return;
    }
    if (e.kind() == Element::Kind::Text) {
        const std::string own = e.text_content();
        if (own.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out.append(own);
        return;
    }
    for (const Element& child : e.children())
        collect_text(child, out);
    if (const Element* fallback = e.shown_fallback()) collect_text(*fallback, out);
}

}  // namespace

bool named_by_content(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::Heading:
        case AccessibleRole::Text:
        case AccessibleRole::EditableText:
        case AccessibleRole::Button:
        case AccessibleRole::CheckBox:
        case AccessibleRole::RadioButton:
        case AccessibleRole::Link:
        case AccessibleRole::ListItem:
        case AccessibleRole::MenuItem:
        case AccessibleRole::Tab:
        case AccessibleRole::ComboBox:
        case AccessibleRole::Status:
        case AccessibleRole::Alert:
            return true;
        default:
            return false;
    }
}

std::string accessible_name(const Element& element, AccessibleRole role) {
    if (const AccessibleInfo* info = element.accessible(); info && info->name) return *info->name;
    const Tooltip* tooltip = element.tooltip();
    // An editable text's content is its value, not its name.
    if (!named_by_content(role) || role == AccessibleRole::EditableText) {
        return tooltip && role != AccessibleRole::EditableText ? tooltip->text : std::string();
    }
    std::string text;
    collect_text(element, text);
    // The texts are read whole even where they are shown cut; an element showing none is named
    // by its tooltip.
    if (tooltip && text.empty()) return tooltip->text;
    return collapse_white_space(text);
}

std::string accessible_description(const Element& element, AccessibleRole role) {
    if (const AccessibleInfo* info = element.accessible(); info && !info->description.empty()) {
        return info->description;
    }
    const Tooltip* tooltip = element.tooltip();
    if (!tooltip || tooltip->text == accessible_name(element, role)) return {};
    return tooltip->text;
}

void AccessibleTree::clear() {
    nodes_.clear();
    top_.clear();
    children_.clear();
    by_key_.clear();
    current_.clear();
    covered_status_.clear();
}

void AccessibleTree::build(const FrameIndex& index, Size viewport) {
    clear();
    const auto& entries = index.entries;
    nearest_.assign(entries.size(), -1);
    flags_.assign(entries.size(), 0);

    // An overlay that occludes most of the window hides what it covers, but not the elements it
    // lies in.
    std::size_t floor = 0;
    for (const std::uint32_t i : index.occluders) {
        const Bounds b = entries[i].element->visible_bounds();
        if (b.width * b.height * 2 >= viewport.width * viewport.height)
            floor = std::max<std::size_t>(floor, i);
    }
    std::vector<bool> holds_floor;
    if (floor > 0) {
        holds_floor.assign(entries.size(), false);
        for (const std::uint32_t i : index.path_to_root(static_cast<std::uint32_t>(floor)))
            holds_floor[i] = true;
    }

    // Which elements hold a control somewhere inside them (children come after their parent).
    holds_controls_.assign(entries.size(), 0);
    for (std::size_t i = entries.size(); i-- > 1;) {
        const std::int32_t parent = entries[i].parent;
        if (parent >= 0 && (holds_controls_[i] || is_control(*entries[i].element))) {
            holds_controls_[static_cast<std::size_t>(parent)] = 1;
        }
    }

    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> rows;  // per node: the list rows among its children so far
    children_seen_.assign(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FrameIndex::Entry& entry = entries[i];
        const Element* parent = entry.parent >= 0 ? entries[entry.parent].element : nullptr;
        // The element's place among its parent's children (entries are in tree order).
        const std::uint32_t position =
            entry.parent >= 0 ? children_seen_[static_cast<std::size_t>(entry.parent)]++ : 0;
        std::uint8_t flags = 0;
        std::int32_t around = -1;
        if (entry.parent >= 0) {
            flags = flags_[entry.parent];
            around = nearest_[entry.parent];
        }
        const AccessibleInfo* info = entry.element->accessible();
        if (i < floor && !holds_floor[i]) {
            flags |= kHidden;
            if (info &&
                (info->role == AccessibleRole::Status || info->role == AccessibleRole::Alert))
                covered_status_.push_back(entry.key);
        }
        if (info && info->role == AccessibleRole::Hidden) flags |= kHidden;
        nearest_[i] = around;
        if (info && info->role == AccessibleRole::Shortcut && !(flags & kHidden)) {
            // A key cap names the key of the control around it.
            if (around >= 0 && nodes_[static_cast<std::size_t>(around)].shortcut.empty())
                nodes_[static_cast<std::size_t>(around)].shortcut = entry.element->text_content();
            flags |= kHidden;
        }
        if (flags & kHidden) {
            flags_[i] = flags;
            continue;
        }
        const AccessibleRole role =
            inferred_role(*entry.element, parent, flags & kNamed, holds_controls_[i] != 0);
        if (role != AccessibleRole::Inferred) {
            const auto node = static_cast<std::uint32_t>(nodes_.size());
            AccessibleNode n;
            n.entry = static_cast<std::uint32_t>(i);
            n.parent = around;
            n.role = role;
            if (around >= 0) {
                n.index_in_parent = counts[static_cast<std::size_t>(around)]++;
            } else {
                n.index_in_parent = static_cast<std::uint32_t>(top_.size());
                top_.push_back(node);
            }
            if (info) n.shortcut = info->shortcut;
            if (role == AccessibleRole::List && entry.element->kind() == Element::Kind::List)
                n.row_count = static_cast<std::uint32_t>(entry.element->list_count());
            if (role == AccessibleRole::ListItem && around >= 0 &&
                nodes_[static_cast<std::size_t>(around)].role == AccessibleRole::List) {
                AccessibleNode& list = nodes_[static_cast<std::size_t>(around)];
                const Element& list_element = *entries[list.entry].element;
                if (list_element.kind() == Element::Kind::List &&
                    entry.parent == static_cast<std::int32_t>(list.entry)) {
                    // A row the list built: its index counts from the first row in view.
                    const std::uint32_t header = list_element.has_list_header() ? 1 : 0;
                    if (position >= header)
                        n.row = static_cast<std::int32_t>(list_element.visible_range().first +
                                                          position - header);
                } else if (list_element.kind() != Element::Kind::List) {
                    // The list holds all its rows: they count in order.
                    n.row = static_cast<std::int32_t>(rows[static_cast<std::size_t>(around)]++);
                    list.row_count = rows[static_cast<std::size_t>(around)];
                }
            }
            nodes_.push_back(n);
            counts.push_back(0);
            rows.push_back(0);
            by_key_.emplace(entry.key, node);
            if (info && info->current) current_.push_back(node);
            nearest_[i] = static_cast<std::int32_t>(node);
            if (named_by_content(role)) flags |= kNamed;
        }
        flags_[i] = flags;
    }

    // Every node's children together, in order.
    std::uint32_t next = 0;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        nodes_[n].first_child = next;
        nodes_[n].child_count = counts[n];
        next += counts[n];
    }
    children_.assign(next, 0);
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        const AccessibleNode& node = nodes_[n];
        if (node.parent < 0) continue;
        const AccessibleNode& parent = nodes_[static_cast<std::size_t>(node.parent)];
        children_[parent.first_child + node.index_in_parent] = static_cast<std::uint32_t>(n);
    }
}

std::uint32_t AccessibleTree::child_count(std::int32_t node) const {
    if (node < 0) return static_cast<std::uint32_t>(top_.size());
    return nodes_[static_cast<std::size_t>(node)].child_count;
}

std::uint32_t AccessibleTree::child(std::int32_t node, std::uint32_t i) const {
    if (node < 0) return top_[i];
    return children_[nodes_[static_cast<std::size_t>(node)].first_child + i];
}

std::optional<std::uint32_t> AccessibleTree::find(std::uint64_t key) const {
    const auto found = by_key_.find(key);
    if (found == by_key_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint32_t> AccessibleTree::focus(const FrameIndex& index,
                                                   std::optional<std::uint64_t> focus_id) const {
    if (!focus_id) return std::nullopt;
    const std::optional<std::uint32_t> tracking = index.tracking(*focus_id);
    if (!tracking) {
        // A text-input element of the focused handle that no element tracks.
        for (const std::uint32_t i : index.inputs) {
            const KeyHandling* keys = index.entries[i].element->key_handling();
            if (keys->input_focus->id() == *focus_id) return in_dialog(find(index.entries[i].key));
        }
        return std::nullopt;
    }
    const auto inside = [&](std::uint32_t node) {
        for (std::int32_t e = static_cast<std::int32_t>(nodes_[node].entry); e >= 0;
             e = index.entries[static_cast<std::size_t>(e)].parent) {
            if (static_cast<std::uint32_t>(e) == *tracking) return true;
            if (static_cast<std::uint32_t>(e) < *tracking) return false;
        }
        return false;
    };
    for (const std::uint32_t node : current_) {
        if (inside(node)) return node;
    }
    // The element itself, or the nearest exposed one around it.
    if (const auto own = find(index.entries[*tracking].key)) return in_dialog(own);
    for (std::int32_t e = index.entries[*tracking].parent; e >= 0;
         e = index.entries[static_cast<std::size_t>(e)].parent) {
        if (const auto node = find(index.entries[static_cast<std::size_t>(e)].key))
            return in_dialog(node);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> AccessibleTree::in_dialog(std::optional<std::uint32_t> field) const {
    if (!field || nodes_[*field].role != AccessibleRole::EditableText) return field;
    // A field in a dialog that marks a row as current (a palette's highlighted entry) leaves the
    // accessible focus on that row while it takes the typing: the arrows move the row, and a
    // reader follows it.
    std::int32_t dialog = nodes_[*field].parent;
    while (dialog >= 0 && nodes_[static_cast<std::size_t>(dialog)].role != AccessibleRole::Dialog)
        dialog = nodes_[static_cast<std::size_t>(dialog)].parent;
    if (dialog < 0) return field;
    for (const std::uint32_t node : current_) {
        for (std::int32_t up = nodes_[node].parent; up >= 0;
             up = nodes_[static_cast<std::size_t>(up)].parent) {
            if (up == dialog) return node;
        }
    }
    return field;
}

}  // namespace quillora::ui::detail
