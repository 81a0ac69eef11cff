#pragma once

// The accessible view of one laid-out frame: which elements an assistive technology sees, in what
// role, and how they nest. Made from the frame's index (paint order, parents before children) in
// one pass: an element is exposed when the view gave it a role, or when its place in the tree
// gives it one (a list, a list's row, an element that listens for clicks, a text-input element, a
// text not already part of the name of a control around it). Elements that are not exposed pass
// their exposed descendants up to the nearest exposed element around them. With an overlay that
// occludes most of the window, what lies under it is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame_index.hpp"
#include "quillora/ui/accessibility.hpp"

namespace quillora::ui::detail {

struct AccessibleNode {
    std::uint32_t entry = 0;   // in the frame index
    std::int32_t parent = -1;  // node; -1: the window's content
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::uint32_t index_in_parent = 0;
    AccessibleRole role = AccessibleRole::Group;
    // A list's rows, built or not; a list's row, its index among them (-1: no list's row).
    std::uint32_t row_count = 0;
    std::int32_t row = -1;
    // The key that does what the element's action does: the view's, else a key cap's inside.
    std::string shortcut;
};

class AccessibleTree {
  public:
    void build(const FrameIndex& index, Size viewport);
    void clear();

    const std::vector<AccessibleNode>& nodes() const { return nodes_; }
    // The exposed elements directly in the window's content, or in `node`.
    std::uint32_t child_count(std::int32_t node) const;
    std::uint32_t child(std::int32_t node, std::uint32_t i) const;
    // The node of the element with this key.
    std::optional<std::uint32_t> find(std::uint64_t key) const;
    // The keys of status and alert lines laid out but left out under an overlay: still in the
    // window, only covered for now.
    const std::vector<std::uint64_t>& covered_status() const { return covered_status_; }

    // Where the accessible focus is: inside the element tracking the focused handle, the element
    // the view marks as current, else that element itself or the nearest exposed element around
    // it. None without a focused element.
    std::optional<std::uint32_t> focus(const FrameIndex& index,
                                       std::optional<std::uint64_t> focus_id) const;

  private:
    // A text field's node, or the current row of the dialog it lies in.
    std::optional<std::uint32_t> in_dialog(std::optional<std::uint32_t> field) const;

    std::vector<AccessibleNode> nodes_;
    std::vector<std::uint32_t> top_;       // children of the window's content
    std::vector<std::uint32_t> children_;  // every node's children, each node's together
    std::unordered_map<std::uint64_t, std::uint32_t> by_key_;
    std::vector<std::uint32_t> current_;  // nodes the view marks as current
    std::vector<std::uint64_t> covered_status_;
    // Per entry, while building.
    std::vector<std::int32_t> nearest_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint8_t> holds_controls_;
    std::vector<std::uint32_t> children_seen_;  // per entry: its children met so far
};

// A node's name: the view's, else the text it shows when its role takes it from there.
std::string accessible_name(const Element& element, AccessibleRole role);
// A node's description: the view's, else its tooltip's text where that is not its name.
std::string accessible_description(const Element& element, AccessibleRole role);
// Whether a role reads its name from the texts inside it (which are then not exposed apart).
bool named_by_content(AccessibleRole role);

}  // namespace quillora::ui::detail
