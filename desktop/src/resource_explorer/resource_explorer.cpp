/*
 * Discovers the kinds a Kubernetes cluster serves and lists the objects of one kind page by page,
 * as columns and rows. A list request is validated, turned into a URL that asks for a server-side
 * table, and sent within an operation known by its request id; the answer is streamed into rows
 * and written out again as JSON text. A plain list in place of a table is accepted too and gets
 * two columns of its own. Discovered kinds are kept in a cache in the shared state, guarded by a
 * mutex. The decoders at the end read the requests and the table's columns.
 */
#include "resource_explorer/resource_explorer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "app/message_helpers.hpp"
#include "kube/discovery.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "net/percent.hpp"
#include "runtime/asio.hpp"

namespace quelmar::resource_explorer {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using cluster_operation::RbacOperation;

// ---- kinds -------------------------------------------------------------------------------

std::string_view category_for(std::string_view group, std::string_view kind) {
  // A core kind not named here falls under Cluster, as Node and Namespace do. It is not taken for
  // a custom resource, because those have a group of their own.
  if (group.empty()) {
    if (kind == "Pod" || kind == "ReplicationController") return "Workloads";
    if (kind == "Service" || kind == "Endpoints") return "Network";
    if (kind == "ConfigMap" || kind == "Secret" || kind == "LimitRange" || kind == "ResourceQuota") return "Config";
    if (kind == "PersistentVolume" || kind == "PersistentVolumeClaim") return "Storage";
    if (kind == "ServiceAccount") return "Access Control";
    return "Cluster";
  }
  if (group == "apps" || group == "batch") return "Workloads";
  // Just the named kind of this group counts as built in, and others go to Custom Resources. The
  // coordination.k8s.io group below is split the same way on Lease.
  if (group == "autoscaling") return kind == "HorizontalPodAutoscaler" ? "Workloads" : "Custom Resources";
  if (group == "networking.k8s.io" || group == "discovery.k8s.io" || group == "gateway.networking.k8s.io")
    return "Network";
  if (group == "policy" || group == "scheduling.k8s.io" || group == "admissionregistration.k8s.io") return "Config";
  if (group == "coordination.k8s.io") return kind == "Lease" ? "Config" : "Custom Resources";
  if (group == "storage.k8s.io") return "Storage";
  if (group == "rbac.authorization.k8s.io") return "Access Control";
  // These groups are matched whole, whatever the kind.
  static constexpr std::array<std::string_view, 8> cluster_groups = {"node.k8s.io",
                                                                     "resource.k8s.io",
                                                                     "certificates.k8s.io",
                                                                     "apiextensions.k8s.io",
                                                                     "apiregistration.k8s.io",
                                                                     "storagemigration.k8s.io",
                                                                     "internal.apiserver.k8s.io",
                                                                     "flowcontrol.apiserver.k8s.io"};
  if (std::find(cluster_groups.begin(), cluster_groups.end(), group) != cluster_groups.end()) return "Cluster";
  return "Custom Resources";
}

// The position in the array is the rank, so changing the order here reorders the kind list.
// Workloads is 0, Config is 2 and Custom Resources is 6; an unknown category gets 7 and sorts
// last.
unsigned category_rank(std::string_view category) {
  static constexpr std::array<std::string_view, 7> order = {"Workloads",      "Network", "Config",          "Storage",
                                                            "Access Control", "Cluster", "Custom Resources"};
  auto it = std::find(order.begin(), order.end(), category);
  return it == order.end() ? 7U : static_cast<unsigned>(it - order.begin());
}

ExplorerKindList finalize_kinds(std::vector<ExplorerKind> kinds) {
  // Kubernetes serves events through both the core group and events.k8s.io, so without this the
  // kind would be listed twice.
  std::erase_if(kinds, [](const ExplorerKind& k) { return k.group == "events.k8s.io" && k.kind == "Event"; });
  // Orders by category rank, then kind, then group, which separates kinds of the same name.
  // Entries equal in all three keep their discovery order.
  std::stable_sort(kinds.begin(), kinds.end(), [](const ExplorerKind& a, const ExplorerKind& b) {
    const unsigned ra = category_rank(a.category);
    const unsigned rb = category_rank(b.category);
    if (ra != rb) return ra < rb;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.group < b.group;
  });
  ExplorerKindList out;
  // Cut after sorting, so the entries beyond max_kinds are lost from the end, where custom
  // resources stand. A list of exactly max_kinds entries is not truncated.
  out.truncated = kinds.size() > max_kinds;
  if (out.truncated) kinds.resize(max_kinds);
  out.items = std::move(kinds);
  return out;
}

namespace {

bool lower_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The size test matters for empty text, which all_of alone would accept; with min at 1 it fails.
template <class Pred>
bool all_bytes(std::string_view text, std::size_t min, std::size_t max, Pred pred) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), pred);
}

}  // namespace

// Checks the parts from which request paths are built; none of the allowed characters is a slash,
// a percent sign or a space. One message serves all four fields, so the error does not tell which
// one failed.
Result<void> validate_kind_ref(const ExplorerKindRef& ref) {
  // An empty group is allowed and means the core group, while the other three fields need at least
  // one character. Upper case is accepted in the kind alone: "ReplicaSet" passes as a kind, "V1"
  // fails as a version.
  const bool group_ok =
      ref.group.empty() || all_bytes(ref.group, 1, 253, [](char c) { return lower_digit(c) || c == '-' || c == '.'; });
  const bool version_ok = all_bytes(ref.version, 1, 63, [](char c) { return lower_digit(c) || c == '-'; });
  const bool kind_ok = all_bytes(ref.kind, 1, 128, [](char c) { return lower_digit(c) || (c >= 'A' && c <= 'Z'); });
  const bool plural_ok = all_bytes(ref.plural, 1, 253, [](char c) { return lower_digit(c) || c == '-' || c == '.'; });
  if (group_ok && version_ok && kind_ok && plural_ok) return {};
  return fail(QuelmarError::kubernetes(std::string(invalid_kind_message)));
}

ApiResource api_resource(const ExplorerKindRef& ref) {
  // The core group has no slash in its apiVersion: group "" with "v1" gives "v1", and "apps" with
  // "v1" gives "apps/v1".
  return ApiResource{ref.group, ref.version, ref.group.empty() ? ref.version : ref.group + "/" + ref.version, ref.kind,
                     ref.plural};
}

// The version is fixed, so this fits only kinds that are served as v1.
ExplorerKindRef builtin_kind(std::string_view group, std::string_view kind, std::string_view plural) {
  return ExplorerKindRef{std::string(group), "v1", std::string(kind), std::string(plural)};
}

// ---- table pages -------------------------------------------------------------------------

Result<void> validate_namespace(std::string_view ns) {
  return cluster_operation::validate_namespace(ns);
}

// Refuses a token that is too long, counted in bytes, or that holds control characters. An absent
// token passes, and so does an empty one, which list_params then treats as absent.
Result<void> validate_continue_token(const std::optional<std::string>& token) {
  if (!token) return {};
  auto refuse = [] { return fail(QuelmarError::kubernetes(std::string(invalid_token_message))); };
  const std::string& t = *token;
  if (t.size() > max_continue_token_bytes) return refuse();
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Compared as unsigned, because a plain char may be negative and then any non-ASCII byte would
    // test below 0x20.
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7F) return refuse();
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < t.size()) {
      // The pair C2 85 is refused and C2 A0 passes. The bound on i above keeps a C2 in last place
      // from reading past the end.
      const auto next = static_cast<unsigned char>(t[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return refuse();
    }
  }
  return {};
}

// A missing size takes the default; a size out of range is moved to the nearer bound and not
// refused.
std::uint32_t page_limit(std::optional<std::uint32_t> page_size) {
  if (!page_size) return default_page_size;
  return std::clamp(*page_size, min_page_size, max_page_size);
}

ListParams list_params(const ExplorerListRequest& request) {
  // Empty text counts as not given, since it would otherwise go into the query as a parameter
  // without a value.
  auto given = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  return ListParams{page_limit(request.page_size), given(request.label_selector), given(request.field_selector),
                    given(request.continue_token)};
}

// Builds the path and query of one page. Group "apps", version "v1", plural "deployments" and
// namespace "team" give the path /apis/apps/v1/namespaces/team/deployments; core Pods without a
// namespace give /api/v1/pods.
Result<TableRequest> table_request(const ApiResource& resource, const std::optional<std::string>& ns,
                                   const ListParams& params) {
  using net::encode_path_segment;
  // With an empty plural the path would end at the group version or the namespace and so name
  // something else.
  if (resource.plural.empty() || resource.version.empty()) {
    return fail(QuelmarError::kubernetes("the list request has no resource to name"));
  }
  std::string path = resource.group.empty()
                         ? "/api/" + encode_path_segment(resource.version)
                         : "/apis/" + encode_path_segment(resource.group) + "/" + encode_path_segment(resource.version);
  // Without a namespace the same path form serves cluster-scoped kinds and lists across
  // namespaces.
  if (ns) path += "/namespaces/" + encode_path_segment(*ns);
  path += "/" + encode_path_segment(resource.plural);
  std::vector<std::pair<std::string, std::string>> query;
  if (params.field_selector) query.emplace_back("fieldSelector", *params.field_selector);
  if (params.label_selector) query.emplace_back("labelSelector", *params.label_selector);
  query.emplace_back("limit", std::to_string(params.limit));
  if (params.continue_token) query.emplace_back("continue", *params.continue_token);
  std::string target = path + "?" + net::encode_query(query);
  // The query holds at least the limit, so the target already has a question mark and this
  // parameter joins with "&".
  target += target.find('?') != std::string::npos ? "&" : "?";
  // Asks the server to put each object's metadata beside its cells; table_row takes the uid,
  // labels and owners from there.
  target += "includeObject=Metadata";
  return TableRequest{std::move(target), std::string(table_accept)};
}

// Text is passed on without JSON quotes and null becomes an empty string. Other values are written
// as compact JSON, so the number 3 gives "3".
std::string cell_to_string(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::dump_compact(value);
}

namespace {

// A missing key or a non-object gives a reference to a shared null, so lookups can be chained with
// no check between them, as table_row does for "object" and "metadata". Otherwise the reference
// leads into object and must not outlive it.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::map<std::string, std::string> labels_from_metadata(const Json& metadata) {
  std::map<std::string, std::string> out;
  const Json& labels = member(metadata, "labels");
  if (!labels.is_object()) return out;
  // A value that is not text is kept as its JSON text and not dropped.
  for (const auto& [key, value] : labels.items()) out.emplace(key, cell_to_string(value));
  return out;
}

}  // namespace

// Gives one entry for each element, in the cluster's order, with empty text for missing parts, so
// an incomplete reference does not fail the row. The owner walk in related() reads the same
// result.
std::vector<ExplorerOwnerRef> owner_refs_from_metadata(const Json& metadata) {
  std::vector<ExplorerOwnerRef> out;
  const Json& refs = member(metadata, "ownerReferences");
  if (!refs.is_array()) return out;
  for (const Json& r : refs) {
    // Only a JSON true counts. The type is tested first because get<bool> throws on a value of
    // another type.
    const Json& controller = member(r, "controller");
    out.push_back(ExplorerOwnerRef{string_member(r, "apiVersion").value_or(""), string_member(r, "kind").value_or(""),
                                   string_member(r, "name").value_or(""), string_member(r, "uid").value_or(""),
                                   controller.is_boolean() && controller.get<bool>()});
  }
  return out;
}

// Shared by table rows and plain list rows, which differ in their cells and in the name to fall
// back on.
ExplorerRow row_from_metadata(const Json& metadata, std::vector<std::string> cells, std::string name_cell) {
  ExplorerRow row;
  row.name = string_member(metadata, "name").value_or(std::move(name_cell));
  row.namespace_ = string_member(metadata, "namespace");
  // Must come after the name and namespace, as the fallback is made of both: "team/web", or
  // "/node-1" for an object without a namespace.
  row.uid = string_member(metadata, "uid").value_or(row.namespace_.value_or("") + "/" + row.name);
  row.cells = std::move(cells);
  row.labels = labels_from_metadata(metadata);
  row.owner_references = owner_refs_from_metadata(metadata);
  row.creation_timestamp = string_member(metadata, "creationTimestamp");
  return row;
}

ExplorerRow table_row(const Json& element, std::optional<std::size_t> name_column) {
  std::vector<std::string> cells;
  if (const Json& raw = member(element, "cells"); raw.is_array()) {
    cells.reserve(raw.size());
    for (const Json& c : raw) cells.push_back(cell_to_string(c));
  }
  std::string name_cell;
  // A row with fewer cells than the table has columns leaves the fallback name empty and does not
  // read past the end.
  if (name_column && *name_column < cells.size()) name_cell = cells[*name_column];
  const Json& metadata = member(member(element, "object"), "metadata");
  return row_from_metadata(metadata, std::move(cells), std::move(name_cell));
}

// The two cells line up with the Name and Age columns that page_head sets for a plain list. The
// second holds the creation time as text, not a computed age.
ExplorerRow list_row(const Json& element) {
  const Json& metadata = member(element, "metadata");
  std::vector<std::string> cells = {string_member(metadata, "name").value_or(""),
                                    string_member(metadata, "creationTimestamp").value_or("")};
  return row_from_metadata(metadata, std::move(cells), std::string());
}

namespace {

/// Everything of a page but its rows: the continue token, the remaining count, the columns,
/// and whether the rows come from a table's "rows" or a plain list's "items".
struct PageHead {
  ExplorerList list;
  bool table = false;
  // The first column whose format is "name"; unset for a plain list and for a table without such a
  // column.
  std::optional<std::size_t> name_column;
};

// Used by both parse_list_page and PageReader::finish, so the two agree on everything but the
// rows. The one way it fails is a columnDefinitions member that does not decode.
Result<PageHead> page_head(const Json& page) {
  PageHead head;
  ExplorerList& out = head.list;
  const Json& list_meta = member(page, "metadata");
  // An empty token means the last page; kept, it would look like a page still to fetch.
  if (auto token = string_member(list_meta, "continue"); token && !token->empty()) out.continue_token = token;
  // nlohmann stores a parsed non-negative integer as unsigned, and is_number_integer is true for
  // both forms. An unsigned value above the int64 maximum would not fit the cast, so the count is
  // then left unset.
  if (const Json& remaining = member(list_meta, "remainingItemCount"); remaining.is_number_integer()) {
    if (remaining.is_number_unsigned()) {
      if (remaining.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out.remaining_item_count = static_cast<std::int64_t>(remaining.get<std::uint64_t>());
    } else {
      out.remaining_item_count = remaining.get<std::int64_t>();
    }
  }
  const Json& kind = member(page, "kind");
  if (kind.is_string() && kind.get<std::string>() == "Table") {
    head.table = true;
    // operator[] on a const object requires the key to exist, hence the check. A table without
    // definitions has no columns and so no name column.
    if (page.contains("columnDefinitions")) {
      auto columns = json::decode<std::vector<ExplorerColumn>>(page["columnDefinitions"]);
      if (!columns) return fail(QuelmarError::serialization(columns.error().message));
      out.columns = std::move(*columns);
    }
    for (std::size_t i = 0; i < out.columns.size(); ++i) {
      if (out.columns[i].format == "name") {
        head.name_column = i;
        break;
      }
    }
    return head;
  }
  // A plain list brings no columns, so these two are supplied to match the cells that list_row
  // makes.
  out.columns = {ExplorerColumn{"Name", "string", "name", "", 0}, ExplorerColumn{"Age", "date", "", "", 0}};
  return head;
}

/// Reads a page's text into rows as it goes: each element of "rows" or "items" is built as a
/// small tree of only what a row reads, turned into its row and dropped, so the page never
/// exists as one tree (building and freeing that tree was most of a large page's cost). The
/// result is what `parse_list_page` gives for the same text.
class PageReader {
 public:
  // The nlohmann SAX parser calls these functions as it reads the text. They funnel into scalar,
  // open and close, and returning true keeps the parse going.
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return scalar(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object(), false); }
  bool start_array(std::size_t) { return open(Json::array(), true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Held until the value that follows arrives and child() looks up what it means.
  bool key(std::string& k) {
    m_key = std::move(k);
    return true;
  }
  // Returning false makes sax_parse report failure without an exception, which
  // parse_list_page_text turns into nullopt.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // To be called once, after a successful parse, as it moves the rows out. The head is read here
  // because "kind" and "columnDefinitions" may follow "rows" in the text.
  Result<ExplorerList> finish() {
    auto head = page_head(m_top);
    if (!head) return fail(head.error());
    ExplorerList out = std::move(head->list);
    if (head->table) {
      // Whether the page is a table is known only now, so a page with both members has filled both
      // row lists and one is left behind.
      if (m_rows_listed) out.rows = std::move(m_table_rows);
      for (std::size_t i = 0; i < out.rows.size(); ++i) {
        ExplorerRow& row = out.rows[i];
        // These rows had no name in their metadata. They were built without the name column, so
        // they now get the name from their cell, as table_row does when it is given the column.
        if (!m_name_from_cell[i]) continue;
        row.name = head->name_column && *head->name_column < row.cells.size() ? row.cells[*head->name_column] : "";
        // The fallback uid contains the name, so it is rebuilt once the name is known. A uid from
        // the metadata stays.
        if (m_uid_from_name[i]) row.uid = row.namespace_.value_or("") + "/" + row.name;
      }
    } else if (m_items_listed) {
      out.rows = std::move(m_list_rows);
    }
    return out;
  }

 private:
  // What a value is to the page: kept whole, a part a row reads, or passed over.
  enum class Node { page, whole, rows, items, row, row_object, item, metadata, skip };
  // One open object or array. The stack of frames mirrors the nesting at the parser's position,
  // and the node of the top frame decides what the next value means.
  struct Frame {
    Node node;
    Json* value;  // the container being built; null while passing over
    bool array;
  };

  /// The node and the slot of the value that starts now, from the frame it sits in.
  std::pair<Node, Json*> child() {
    // With no frame open, the value is the page itself.
    if (m_frames.empty()) return {Node::page, &m_top};
    Frame& f = m_frames.back();
    const auto in = [&](std::initializer_list<std::string_view> keys) {
      return std::find(keys.begin(), keys.end(), m_key) != keys.end();
    };
    // Makes the place in the parent for the new value. The pointer stays valid while that value is
    // filled, because the parent receives nothing more until it is closed. A repeated object key
    // reuses its slot, so the later value wins.
    const auto slot = [&]() -> Json* {
      if (f.array) {
        f.value->push_back(nullptr);
        return &f.value->back();
      }
      return &(*f.value)[m_key];
    };
    switch (f.node) {
      case Node::page:
        // An array has no keys, and m_key could be left over from another object.
        if (f.array) return {Node::skip, nullptr};
        // The members page_head reads are kept as full trees.
        if (in({"metadata", "kind", "columnDefinitions"})) return {Node::whole, slot()};
        if (m_key == "rows") {
          // A repeated "rows" key starts over, so the last one counts, as in a parsed tree. The
          // three lists share their indexes and must be cleared together.
          m_table_rows.clear();
          m_name_from_cell.clear();
          m_uid_from_name.clear();
          m_rows_listed = false;
          return {Node::rows, nullptr};
        }
        if (m_key == "items") {
          m_list_rows.clear();
          m_items_listed = false;
          return {Node::items, nullptr};
        }
        return {Node::skip, nullptr};
      // Whatever lies below a kept value is kept too.
      case Node::whole: return {Node::whole, slot()};
      case Node::rows:
        // If "rows" is an object, its members are not rows.
        if (!f.array) return {Node::skip, nullptr};
        // Elements are built one at a time in this scratch tree, so it is reset before each.
        m_element = Json();
        return {Node::row, &m_element};
      case Node::items:
        if (!f.array) return {Node::skip, nullptr};
        m_element = Json();
        return {Node::item, &m_element};
      case Node::row:
        if (f.array) return {Node::skip, nullptr};
        if (m_key == "cells") return {Node::whole, slot()};
        if (m_key == "object") return {Node::row_object, slot()};
        return {Node::skip, nullptr};
      case Node::row_object:
      case Node::item:
        // An item and a table row's object are read for their metadata alone, so a spec or status
        // is passed over without being built.
        if (!f.array && m_key == "metadata") return {Node::metadata, slot()};
        return {Node::skip, nullptr};
      case Node::metadata:
        // This list must cover what row_from_metadata reads; a member used there but not named
        // here would be missing from rows read as text.
        if (!f.array && in({"name", "namespace", "uid", "labels", "ownerReferences", "creationTimestamp"}))
          return {Node::whole, slot()};
        return {Node::skip, nullptr};
      // Skipping is inherited, so nothing is built below a skipped value however deep it goes.
      case Node::skip: return {Node::skip, nullptr};
    }
    return {Node::skip, nullptr};
  }

  bool scalar(Json v) {
    auto [node, target] = child();
    if (node == Node::rows) return true;  // not a list: no rows
    if (node == Node::items) return true;
    if (target != nullptr) *target = std::move(v);
    // A scalar can be a whole element, such as a null inside "rows". It still yields a row with
    // empty fields, as it does in parse_list_page.
    element_done(node);
    return true;
  }

  bool open(Json empty, bool array) {
    auto [node, target] = child();
    // Set for an array only, so an object under "rows" leaves the page without rows.
    if (node == Node::rows && array) m_rows_listed = true;
    if (node == Node::items && array) m_items_listed = true;
    if (target != nullptr) *target = std::move(empty);
    // Skipped containers get a frame as well, with a null value, so that each close pops the frame
    // its own open pushed.
    m_frames.push_back(Frame{node, target, array});
    return true;
  }

  bool close() {
    // Copied out first, since pop_back destroys the frame.
    const Node node = m_frames.back().node;
    m_frames.pop_back();
    element_done(node);
    return true;
  }

  /// A whole element of "rows" or "items" was read: its row replaces its tree.
  void element_done(Node node) {
    if (node == Node::row) {
      const Json& metadata = member(member(m_element, "object"), "metadata");
      // Noted while the tree still exists, because the finished row cannot tell a missing name
      // from an empty one.
      m_name_from_cell.push_back(!member(metadata, "name").is_string());
      m_uid_from_name.push_back(!member(metadata, "uid").is_string());
      // No name column is passed, as the columns may not have been read yet; finish supplies the
      // names afterwards.
      m_table_rows.push_back(table_row(m_element, std::nullopt));
    } else if (node == Node::item) {
      m_list_rows.push_back(list_row(m_element));
    } else {
      return;
    }
    // Frees the element's tree, so at most one exists at a time.
    m_element = Json();
  }

  // The page reduced to the members that page_head needs.
  Json m_top;
  Json m_element;
  std::string m_key;
  std::vector<Frame> m_frames;
  std::vector<ExplorerRow> m_table_rows;
  // Runs parallel to m_table_rows: entry i is true when row i had no text name in its metadata.
  // The next list says the same of the uid.
  std::vector<bool> m_name_from_cell;
  std::vector<bool> m_uid_from_name;
  std::vector<ExplorerRow> m_list_rows;
  // These tell a member that is an array, even an empty one, from one that is missing or of
  // another type.
  bool m_rows_listed = false;
  bool m_items_listed = false;
};

}  // namespace

// Reads a page that is already a tree. PageReader has to give the same rows from text, so a change
// to how rows are made belongs in both.
Result<ExplorerList> parse_list_page(const Json& page) {
  auto head = page_head(page);
  if (!head) return fail(head.error());
  ExplorerList out = std::move(head->list);
  if (head->table) {
    if (const Json& rows = member(page, "rows"); rows.is_array()) {
      out.rows.reserve(rows.size());
      for (const Json& r : rows) out.rows.push_back(table_row(r, head->name_column));
    }
    return out;
  }
  if (const Json& items = member(page, "items"); items.is_array()) {
    out.rows.reserve(items.size());
    for (const Json& item : items) out.rows.push_back(list_row(item));
  }
  return out;
}

// Failure has two levels: nullopt means the text is not valid JSON, and an error in the Result
// means valid JSON whose columns do not decode. The optional must be tested first.
std::optional<Result<ExplorerList>> parse_list_page_text(std::string_view text) {
  PageReader reader;
  if (!Json::sax_parse(text, &reader)) return std::nullopt;
  return reader.finish();
}

// ---- JSON --------------------------------------------------------------------------------

namespace {
OJson optional_text(const std::optional<std::string>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}
}  // namespace

// The keys are written in the order they are set here, as ordered_json keeps insertion order.
OJson to_json(const ExplorerKind& k) {
  OJson out;
  out["group"] = k.group;
  out["version"] = k.version;
  out["kind"] = k.kind;
  out["plural"] = k.plural;
  out["namespaced"] = k.namespaced;
  out["category"] = k.category;
  return out;
}

OJson to_json(const ExplorerKindList& list) {
  OJson items = OJson::array();
  for (const auto& k : list.items) items.push_back(to_json(k));
  OJson out;
  out["items"] = std::move(items);
  out["truncated"] = list.truncated;
  return out;
}

OJson to_json(const ExplorerColumn& c) {
  OJson out;
  out["name"] = c.name;
  out["type"] = c.type;
  out["format"] = c.format;
  out["description"] = c.description;
  out["priority"] = c.priority;
  return out;
}

OJson to_json_columns(const std::vector<ExplorerColumn>& columns) {
  OJson out = OJson::array();
  for (const auto& c : columns) out.push_back(to_json(c));
  return out;
}

OJson to_json(const ExplorerRow& row) {
  // Started as an array, and labels below as an object, so a row without any writes [] and {}
  // where a default value would write null.
  OJson owners = OJson::array();
  for (const auto& o : row.owner_references) {
    OJson ref;
    ref["apiVersion"] = o.api_version;
    ref["kind"] = o.kind;
    ref["name"] = o.name;
    ref["uid"] = o.uid;
    ref["controller"] = o.controller;
    owners.push_back(std::move(ref));
  }
  OJson labels = OJson::object();
  for (const auto& [k, v] : row.labels) labels[k] = v;
  OJson out;
  out["uid"] = row.uid;
  out["name"] = row.name;
  out["namespace"] = optional_text(row.namespace_);
  out["cells"] = row.cells;
  out["labels"] = std::move(labels);
  out["ownerReferences"] = std::move(owners);
  out["creationTimestamp"] = optional_text(row.creation_timestamp);
  return out;
}

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v)
    json::append_string(out, *v);
  else
    out += "null";
}

}  // namespace

// Writes the list into one string without building a tree of the rows. The field names and
// punctuation are literals, and the texts go through json::append_string, which has to supply
// quotes and escapes.
std::string to_json_text(const ExplorerList& list) {
  std::string out = R"({"columns":)" + json::dump_compact(to_json_columns(list.columns)) + R"(,"rows":[)";
  // key is raw JSON that goes in as it stands, so only literals may be passed there; value is data
  // and is escaped.
  const auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    json::append_string(out, value);
  };
  for (std::size_t r = 0; r < list.rows.size(); ++r) {
    const ExplorerRow& row = list.rows[r];
    // The comma stands before each row but the first, so none trails at the end. Cells, labels and
    // owners follow the same pattern.
    text(r == 0 ? R"({"uid":)" : R"(,{"uid":)", row.uid);
    text(R"(,"name":)", row.name);
    out += R"(,"namespace":)";
    append_optional_text(out, row.namespace_);
    out += R"(,"cells":[)";
    for (std::size_t i = 0; i < row.cells.size(); ++i) text(i == 0 ? "" : ",", row.cells[i]);
    out += R"(],"labels":{)";
    bool first = true;
    for (const auto& [k, v] : row.labels) {
      // A label's own key is data, so it is passed as the value and the separator as the raw part.
      // Together the two calls write "app":"shop".
      text(first ? "" : ",", k);
      text(":", v);
      first = false;
    }
    out += R"(},"ownerReferences":[)";
    for (std::size_t i = 0; i < row.owner_references.size(); ++i) {
      const ExplorerOwnerRef& o = row.owner_references[i];
      text(i == 0 ? R"({"apiVersion":)" : R"(,{"apiVersion":)", o.api_version);
      text(R"(,"kind":)", o.kind);
      text(R"(,"name":)", o.name);
      text(R"(,"uid":)", o.uid);
      out += o.controller ? R"(,"controller":true})" : R"(,"controller":false})";
    }
    out += R"(],"creationTimestamp":)";
    append_optional_text(out, row.creation_timestamp);
    out += '}';
  }
  out += R"(],"continueToken":)";
  append_optional_text(out, list.continue_token);
  out += R"(,"remainingItemCount":)";
  // An absent count becomes null and not 0, because the server need not state how many objects
  // remain.
  out += list.remaining_item_count ? std::to_string(*list.remaining_item_count) : std::string("null");
  out += '}';
  return out;
}

// The tree form of what to_json_text writes, with the same keys in the same order. A field added
// to one has to be added to the other to keep them equal.
OJson to_json(const ExplorerList& list) {
  OJson columns = to_json_columns(list.columns);
  OJson rows = OJson::array();
  for (const auto& r : list.rows) rows.push_back(to_json(r));
  OJson out;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["continueToken"] = optional_text(list.continue_token);
  out["remainingItemCount"] = list.remaining_item_count ? OJson(*list.remaining_item_count) : OJson(nullptr);
  return out;
}

// ---- cluster calls -----------------------------------------------------------------------

QuelmarError cluster_error(const kube::ClientError& error) {
  std::string text = utils::error_chain_message_with_debug(utils::chain_of(error));
  // Status 403 gets its own code, so a caller can tell missing permission from other cluster
  // failures without reading the text.
  if (error.kind == kube::ClientError::Kind::http && error.http_status == 403) {
    return QuelmarError::coded(ErrorCode::forbidden, std::move(text));
  }
  return QuelmarError::kubernetes(std::move(text));
}

// The first argument that fails to decode ends the reading, and its error is returned. The request
// id is required, while the context may be absent.
Result<CallArguments> call_arguments(const dispatcher::Invocation& inv) {
  auto context = dispatcher::optional_arg<std::string>(inv, "context");
  if (!context) return fail(context.error());
  auto source = settings::KubeconfigSourceRef::from_command(inv);
  if (!source) return fail(source.error());
  auto request_id = dispatcher::arg<std::string>(inv, "requestId");
  if (!request_id) return fail(request_id.error());
  return CallArguments{std::move(*context), std::move(*source), std::move(*request_id)};
}

asio::awaitable<Result<std::shared_ptr<kube::Client>>> operation_client(
    kubernetes::KubeState& kube, const RbacOperation& operation, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source) {
  auto step = kubernetes::effective_client(kube, context, source);
  auto raced = co_await operation.run(std::move(step));
  // This error stands for the operation having been stopped; what effective_client produced is
  // passed on below.
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  co_return std::move(*raced);
}

asio::awaitable<Result<OpenedRequest>> open_request(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                    const std::optional<std::string>& context,
                                                    const std::optional<settings::KubeconfigSourceRef>& source,
                                                    const std::string& request_id) {
  // Begun before the client is made, so making the client already runs within the operation. The
  // callers keep the returned OpenedRequest in their frame for as long as they use its operation
  // or client.
  auto begun = explorer.control.begin(kube, request_id, context);
  if (!begun) co_return fail(begun.error());
  OpenedRequest opened{std::move(*begun), nullptr};
  auto client = co_await operation_client(kube, opened.operation(), context, source);
  if (!client) co_return fail(client.error());
  opened.client = std::move(*client);
  co_return opened;
}

asio::awaitable<Result<std::string>> kinds_cache_key(kubernetes::KubeState& kube,
                                                     const std::optional<std::string>& context,
                                                     const std::optional<settings::KubeconfigSourceRef>& source) {
  co_return co_await cluster_operation::client_cache_key(kube, context, source);
}

namespace {

std::vector<ExplorerKind> kinds_of(const kube::Discovery& discovery) {
  std::vector<ExplorerKind> out;
  for (const auto& gv : discovery.groups) {
    for (const auto& r : gv.resources) {
      // Objects are both listed and opened one by one, so a kind needs both verbs. One that offers
      // create alone, such as TokenReview, is left out.
      const bool can_list = std::find(r.verbs.begin(), r.verbs.end(), "list") != r.verbs.end();
      const bool can_get = std::find(r.verbs.begin(), r.verbs.end(), "get") != r.verbs.end();
      if (!can_list || !can_get) continue;
      out.push_back(ExplorerKind{gv.group, gv.version, r.kind, r.plural, r.namespaced,
                                 std::string(category_for(gv.group, r.kind))});
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Result<ExplorerKindList>> discover_kinds_cached(
    kube::Client& client, const RbacOperation& operation, kubernetes::KubeState& kube, ResourceExplorerState& explorer,
    const std::optional<std::string>& context, const std::optional<settings::KubeconfigSourceRef>& source) {
  auto key = co_await kinds_cache_key(kube, context, source);
  if (!key) co_return fail(key.error());
  {
    // The lock ends with this block, before the network call. A std::mutex must not be held across
    // co_await, since the coroutine may resume on another thread.
    std::lock_guard lock(explorer.kinds_cache_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are removed first, so a hit below is still within its lifetime. The age is
    // cut to whole seconds, so 9.9 seconds count as 9.
    std::erase_if(explorer.kinds_cache, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.stored_at) >= kinds_cache_ttl;
    });
    if (auto hit = explorer.kinds_cache.find(*key); hit != explorer.kinds_cache.end()) {
      // The hit is copied out while the lock is held, so later changes to the cache do not touch
      // the result.
      co_return ExplorerKindList{hit->second.items, hit->second.truncated};
    }
  }
  auto step = kube::discover_preferred_resources(client);
  auto raced = co_await operation.run(std::move(step));
  // Two layers are tested in turn: the operation may have been stopped, or discovery itself may
  // have failed.
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  // A group version that could not be read is logged and left out, so one failing API extension
  // does not hide the other kinds.
  for (const auto& skipped : (*raced)->skipped) {
    log::warn(log_target, "Skipped API group version {} in discovery: {}", skipped.group_version,
              utils::error_chain_message_with_debug(utils::chain_of(skipped.error)));
  }
  // Sorted and cut before it is stored, so a cache hit needs no further work.
  ExplorerKindList list = finalize_kinds(kinds_of(**raced));
  {
    std::lock_guard lock(explorer.kinds_cache_mutex);
    // Room is made only for a new key, since replacing an entry does not grow the map. The entry
    // stored longest ago goes, no matter how recently it was read.
    if (explorer.kinds_cache.size() >= kinds_cache_entries && !explorer.kinds_cache.contains(*key)) {
      auto oldest =
          std::min_element(explorer.kinds_cache.begin(), explorer.kinds_cache.end(),
                           [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
      explorer.kinds_cache.erase(oldest);
    }
    // Two requests can miss together and both run discovery; the one that finishes later replaces
    // the entry.
    explorer.kinds_cache.insert_or_assign(*key,
                                          CachedKinds{list.items, list.truncated, std::chrono::steady_clock::now()});
  }
  co_return list;
}

asio::awaitable<Result<ExplorerList>> list_page(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                const ExplorerListRequest& request,
                                                const std::optional<std::string>& context,
                                                const std::optional<settings::KubeconfigSourceRef>& source,
                                                const std::string& request_id) {
  // The checks come before open_request, so refused input begins no operation and makes no client.
  if (auto ok = validate_kind_ref(request.kind); !ok) co_return fail(ok.error());
  if (request.namespace_) {
    if (auto ok = validate_namespace(*request.namespace_); !ok) co_return fail(ok.error());
  }
  if (auto ok = validate_continue_token(request.continue_token); !ok) co_return fail(ok.error());

  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;
  const ApiResource resource = api_resource(request.kind);
  auto built = table_request(resource, request.namespace_, list_params(request));
  if (!built) co_return fail(built.error());

  // Fetched as text so that PageReader can build the rows without a tree of the whole page.
  auto step = client.get_target_text(built->target, built->accept);
  auto raced = co_await operation.run(std::move(step));
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) {
    const kube::ClientError& error = raced->error();
    // The API server answers 410 Gone when a continue token has expired. It gets its own message
    // because repeating the same request cannot help; the list has to start again.
    if (error.kind == kube::ClientError::Kind::http && error.http_status == 410) {
      co_return fail(QuelmarError::kubernetes(std::string(page_expired_message)));
    }
    co_return fail(cluster_error(error));
  }
  auto page = parse_list_page_text(**raced);
  // Only text that is not JSON ends here. An error in the columns sits inside the Result and
  // leaves through the return below.
  if (!page) co_return fail(cluster_error(kube::invalid_json_error()));
  co_return std::move(*page);
}

// ---- commands ----------------------------------------------------------------------------

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

asio::awaitable<Answer> list_kinds(kubernetes::KubeState& kube, ResourceExplorerState& explorer, Invocation inv) {
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());

  // opened stays in this frame until discovery ends, since the client and the operation are passed
  // on by reference.
  auto opened = co_await open_request(kube, explorer, call->context, call->source, call->request_id);
  if (!opened) co_return Answer::error(opened.error());
  auto kinds =
      co_await discover_kinds_cached(*opened->client, opened->operation(), kube, explorer, call->context, call->source);
  if (!kinds) co_return Answer::error(kinds.error());
  log::debug(log_target, "Resource explorer: discovered {} kinds", kinds->items.size());
  co_return Answer::value(to_json(*kinds));
}

asio::awaitable<Answer> list_page_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                          Invocation inv) {
  auto request = dispatcher::arg<ExplorerListRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto page = co_await list_page(kube, explorer, *request, call->context, call->source, call->request_id);
  if (!page) co_return Answer::error(page.error());
  // The text is already JSON, so the Answer is built from it directly and not through
  // Answer::value, which is given a tree elsewhere.
  co_return Answer{true, to_json_text(*page)};
}

}  // namespace

std::vector<dispatcher::CommandDesc> commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer) {
  using dispatcher::async_command;
  using dispatcher::sync_command;
  // The lambdas keep references to the states, which must outlive the commands. The two cancel
  // commands are synchronous, as they await nothing.
  return {
      async_command("resource_explorer_list_kinds",
                    [&kube, &explorer](Invocation inv) { return list_kinds(kube, explorer, std::move(inv)); }),
      async_command("resource_explorer_list",
                    [&kube, &explorer](Invocation inv) { return list_page_command(kube, explorer, std::move(inv)); }),
      sync_command("cancel_resource_explorer_operation",
                   [&explorer](const Invocation& inv) {
                     auto id = dispatcher::arg<std::string>(inv, "requestId");
                     if (!id) return Answer::error(id.error());
                     // The id is the requestId of the call to be cancelled, the one open_request
                     // began its operation under.
                     return dispatcher::answer(explorer.control.cancel(*id));
                   }),
      sync_command("cancel_pod_log_stream",
                   [&explorer](const Invocation& inv) {
                     auto id = dispatcher::arg<std::string>(inv, "streamId");
                     if (!id) return Answer::error(id.error());
                     // Log streams are kept in explorer.log_streams, apart from the operations,
                     // and are named by a streamId.
                     return dispatcher::answer(logs::cancel_pod_log_stream(explorer.log_streams, *id));
                   }),
  };
}

}  // namespace quelmar::resource_explorer

// ---- decoders ----------------------------------------------------------------------------

namespace quelmar::json {

using resource_explorer::ExplorerColumn;
using resource_explorer::ExplorerKindRef;
using resource_explorer::ExplorerListRequest;

// The names stand both in keys and in the Fields and have to be changed together. The contents are
// not checked here; list_page passes the result to validate_kind_ref before using it.
Decoded<ExplorerKindRef> Decoder<ExplorerKindRef>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 4> keys = {"group", "version", "kind", "plural"};
  auto reader = RecordReader::open(v, "struct ExplorerKindRef", keys);
  if (!reader) return tl::unexpected(reader.error());
  ExplorerKindRef out;
  auto read = reader->read(Field{"group", out.group}, Field{"version", out.version}, Field{"kind", out.kind},
                           Field{"plural", out.plural});
  if (!read) return tl::unexpected(read.error());
  return out;
}

// Limits and syntax are left to later steps: page_limit clamps the page size, and list_page
// validates the kind, the namespace and the continue token.
Decoded<ExplorerListRequest> Decoder<ExplorerListRequest>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 6> keys = {"kind",          "namespace", "labelSelector",
                                                           "fieldSelector", "pageSize",  "continueToken"};
  auto reader = RecordReader::open(v, "struct ExplorerListRequest", keys);
  if (!reader) return tl::unexpected(reader.error());
  ExplorerListRequest out;
  auto read = reader->read(Field{"kind", out.kind}, Field{"namespace", out.namespace_},
                           Field{"labelSelector", out.label_selector}, Field{"fieldSelector", out.field_selector},
                           Field{"pageSize", out.page_size}, Field{"continueToken", out.continue_token});
  if (!read) return tl::unexpected(read.error());
  return out;
}

// page_head uses this on a table's columnDefinitions, so the input comes from the cluster and a
// failure here fails the page.
Decoded<ExplorerColumn> Decoder<ExplorerColumn>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 5> keys = {"name", "type", "format", "description", "priority"};
  auto reader = RecordReader::open(v, "struct ExplorerColumn", keys);
  if (!reader) return tl::unexpected(reader.error());
  ExplorerColumn out;
  // The fields marked keep may be missing and then hold what a new ExplorerColumn starts with.
  auto read = reader->read(
      Field{"name", out.name}, Field{"type", out.type}, Field{"format", out.format, IfAbsent::keep},
      Field{"description", out.description, IfAbsent::keep}, Field{"priority", out.priority, IfAbsent::keep});
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json
