#pragma once
// The one-shot inventory of the command-line tool, and the printed inventory tree of `list`.

#include <asio/awaitable.hpp>
#include <expected>
#include <iosfwd>

#include "cmd/device_context.hpp"
#include "velmora/base/error.hpp"
#include "velmora/cli/run.hpp"
#include "velmora/hid/inventory/records.hpp"
#include "velmora/hid/transport.hpp"

namespace velmora::cli {

// Up to four scan passes on one fresh scanner, a pause apart, until one can be trusted: a
// complete pass at once; an incomplete one only when it is healthy and equal to the pass
// before; otherwise the fourth whatever it holds. A scan error ends it at once. Every channel
// the passes opened is closed when this returns.
asio::awaitable<std::expected<hid::InventorySnapshot, hid::TransportError>> inventory_snapshot(
    const DeviceContext& context = {});

// The entry's lines of the inventory tree: header, one branch per slot, model lines.
void print_inventory_entry(const hid::InventoryEntry& entry, std::ostream& out);

// The body of `list`, printing on `out`.
asio::awaitable<base::Result<ListOutcome>> run_list(const DeviceContext& context,
                                                    std::ostream& out);

}  // namespace velmora::cli
