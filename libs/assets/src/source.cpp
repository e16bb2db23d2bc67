/*
 * Picks the asset source that a sync downloads from and saves its index. An origin given by the
 * user is the only one probed; otherwise three sources are probed at once, each on a detached
 * thread that reports through a queue. The first success wins: its index.json is written to the
 * output folder before the client and parsed index are handed back. Failures are collected by
 * source kind, and once all three have failed they are returned together.
 */
#include "velmora/assets/source.hpp"

#include <iostream>

#include "velmora/assets/fs.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/queue.hpp"
#include "velmora/base/text.hpp"
#include "velmora/base/thread.hpp"

namespace velmora::assets {
namespace {

constexpr std::string_view kTarget = "velmora_assets::source";

// The result is a view into the caller's string, which must outlive it. "//a/b" becomes "a/b", and
// a string of slashes alone becomes empty.
std::string_view trim_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

// The body of a probe thread: everything it touches is its own (copies and shared handles),
// so it may outlive the race and the command.
void run_probe(base::QueueSender<ProbeOutcome> sender, AssetSource source, Origins origins,
               std::shared_ptr<const ClientConfig> config) {
    std::expected<SourceCatalogue, AssetError> result = source.kind == AssetSource::Kind::JsDelivr
                                                            ? fetch_npm_routes(origins, config)
                                                            : probe_origin(source.base, config);
    // Kind and name are read before the send below moves `source` away; the log lines after it
    // still need them.
    const bool jsdelivr = source.kind == AssetSource::Kind::JsDelivr;
    const std::string name = source.base;
    if (!sender.send(ProbeOutcome{std::move(source), std::move(result)})) {
        if (jsdelivr) {
            VLOG_DEBUG(kTarget, "jsDelivr probe finished after a winner was selected");
        } else {
            VLOG_DEBUG(kTarget, "asset source probe finished after a winner was selected",
                       log::field("source", name));
        }
    }
}

}  // namespace

// Works by cutting the text down in a fixed order: scheme, then path, then user part, then port.
// "user@host:8443/a" shrinks to "user@host:8443", then "host:8443", then "host".
std::string Origins::production_host() const {
    std::string_view s = production;
    if (const auto scheme = s.find("://"); scheme != std::string_view::npos)
        s.remove_prefix(scheme + 3);
    // The path, query and fragment go first, so that an '@' or ':' inside them is not mistaken for
    // the end of a user part or the start of a port. With none of the three, npos keeps the whole
    // string.
    s = s.substr(0, s.find_first_of("/?#"));
    if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    if (!s.empty() && s.front() == '[') {
        // A bracketed host has colons of its own, so it ends at the bracket: "[a:b]:80" gives
        // "[a:b]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty.
        s = s.substr(0, s.find(']') + 1);
    } else if (const auto colon = s.find(':'); colon != std::string_view::npos) {
        s = s.substr(0, colon);
    }
    return std::string(s);
}

// The client that fetched the index travels on with it, so later downloads use the same one. The
// raw bytes are kept beside the parsed index because save_index writes them to disk as they came.
std::expected<SourceCatalogue, AssetError> probe_origin(
    std::string_view origin, std::shared_ptr<const ClientConfig> config) {
    AssetClient client = new_origin_client(origin, std::move(config));
    auto fetched = fetch_index(client);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return SourceCatalogue{std::move(client), std::move(fetched->bytes), std::move(fetched->index)};
}

// Passing this check is what lets fetch_npm_routes look up each depot with `at` and not throw.
std::expected<void, AssetError> check_npm_routes(const NpmRoutes& routes, const Index& index) {
    if (routes.schema_version != 1)
        return std::unexpected(
            AssetError(asset_error::UnsupportedNpmRoutesSchema{routes.schema_version, 1}));
    if (routes.package_version != kCatalogueVersion)
        return std::unexpected(AssetError(asset_error::NpmRoutesVersionMismatch{
            routes.package_version, std::string(kCatalogueVersion)}));
    // Checked in one direction only: a route for a depot that the index does not list is accepted.
    for (const auto& [depot, device] : index.devices) {
        if (!routes.devices.contains(depot))
            return std::unexpected(AssetError(asset_error::MissingNpmRoute{depot}));
    }
    return {};
}

// Needs two documents from the package root, the index and npm-routes.json, and joins them into a
// table from asset path to route for the npm client.
std::expected<SourceCatalogue, AssetError> fetch_npm_routes(
    const Origins& origins, std::shared_ptr<const ClientConfig> config) {
    const std::string root = origins.package_root();
    // `config` is copied here because the npm client below needs it again; the optional lets this
    // client be destroyed early.
    std::optional<AssetClient> root_client(new_origin_client(root, config));
    auto fetched = fetch_index(*root_client);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    auto body = get_with_retry(*root_client, root_client->base() + "/npm-routes.json");
    if (!body) return std::unexpected(std::move(body.error()));
    auto routes = parse_npm_routes(*body);
    if (!routes)
        return std::unexpected(AssetError(
            asset_error::ParseJson{"fetched npm-routes.json", std::move(routes.error())}));
    if (auto checked = check_npm_routes(*routes, fetched->index); !checked)
        return std::unexpected(std::move(checked.error()));

    // Keys have no leading slashes, so "/x/y" is stored as "x/y". If two depots share an asset
    // path, the one visited last wins.
    std::unordered_map<std::string, std::string> by_path;
    for (const auto& [depot, device] : fetched->index.devices)
        by_path.insert_or_assign(std::string(trim_leading_slashes(device.asset_path)),
                                 routes->devices.at(depot));
    root_client.reset();
    AssetClient client = new_npm_client(root, origins.npm_base(), std::string(kCatalogueVersion),
                                        std::move(by_path), std::move(config));
    return SourceCatalogue{std::move(client), std::move(fetched->bytes), std::move(fetched->index)};
}

// The index reaches the disk before the source counts as chosen; a failed write returns the error
// and no ChosenSource.
std::expected<ChosenSource, AssetError> save_index(std::string_view out_dir, AssetSource source,
                                                   SourceCatalogue catalogue) {
    auto path = join_safe_component(out_dir, "index.json", "asset file name");
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto written = write_atomic(*path, catalogue.index_bytes); !written)
        return std::unexpected(std::move(written.error()));
    VLOG_INFO(kTarget, "asset source selected", log::field("source", source.display()));
    catalogue.index_bytes = std::string();
    return ChosenSource{std::move(source), std::move(catalogue.client), std::move(catalogue.index)};
}

std::expected<ChosenSource, AssetError> select_asset_source(
    const std::optional<std::string>& user_origin, std::string_view out_dir,
    const SelectOptions& options) {
    init_http();
    std::ostream& out = options.out ? *options.out : std::cout;
    const std::shared_ptr<const ClientConfig> config =
        options.config ? options.config : default_client_config();

    // This starting value is what the caller gets if the queue closes with neither a success nor
    // three failures, for example when one thread never started and the other two probes failed.
    std::expected<ChosenSource, AssetError> chosen =
        std::unexpected(AssetError(asset_error::SourceProbeInterrupted{}));
    if (user_origin) {
        AssetSource source{AssetSource::Kind::Override, *user_origin};
        auto probed = probe_origin(*user_origin, config);
        if (!probed) return std::unexpected(std::move(probed.error()));
        chosen = save_index(out_dir, std::move(source), std::move(*probed));
    } else {
        const Origins& origins = options.origins;
        auto channel = base::make_unbounded_queue<ProbeOutcome>();
        base::QueueSender<ProbeOutcome> sender = std::move(channel.first);
        base::QueueReceiver<ProbeOutcome> receiver = std::move(channel.second);
        const AssetSource sources[] = {
            {AssetSource::Kind::Production, origins.production},
            {AssetSource::Kind::Pages, origins.pages},
            {AssetSource::Kind::JsDelivr, origins.package_root()},
        };
        for (const AssetSource& source : sources) {
            // Each thread gets its own copies, and the lambda is mutable so that it can move them
            // on into run_probe.
            auto spawned = base::spawn_thread("", [sender, source, origins, config]() mutable {
                run_probe(std::move(sender), std::move(source), std::move(origins),
                          std::move(config));
            });
            if (spawned) {
                // Nobody joins these threads, so a slow probe does not hold up the winner.
                spawned->detach();
            } else {
                // Its sender went with the failed start; the race reports it as interrupted
                // if nothing else succeeds.
                VLOG_WARN(kTarget, "asset source probe could not be started",
                          log::field("source", source.display()),
                          log::field("error", spawned.error()));
            }
        }
        // The queue closes only when its last sender is gone. If this one were kept,
        // blocking_receive would wait forever after the probes had ended.
        sender = base::QueueSender<ProbeOutcome>();

        std::shared_ptr<const AssetError> slots[3];
        for (;;) {
            auto report = receiver.blocking_receive();
            if (!report) break;  // every probe thread has ended
            ProbeOutcome& outcome = *report;
            if (outcome.result) {
                // A failed save ends the race too: `chosen` then holds the write error, and the
                // other sources are not tried.
                chosen = save_index(out_dir, std::move(outcome.source), std::move(*outcome.result));
                break;
            }
            VLOG_WARN(kTarget, "asset source probe failed",
                      log::field("source", outcome.source.display()),
                      log::field("error", outcome.result.error().debug()));
            // The kind doubles as the index into `slots`, so the three raced kinds must keep the
            // values 0 to 2.
            const auto slot = static_cast<std::size_t>(outcome.source.kind);
            slots[slot] = std::make_shared<const AssetError>(std::move(outcome.result.error()));
            if (slots[0] && slots[1] && slots[2]) {
                chosen = std::unexpected(AssetError(asset_error::SourcesUnavailable{
                    origins.production_host(), slots[0], slots[1], slots[2]}));
                break;
            }
        }
        // Late reports now fail to send and are dropped by their own threads.
        receiver = base::QueueReceiver<ProbeOutcome>();
    }
    // Both branches meet here, so an error from either skips the two summary lines.
    if (!chosen) return chosen;
    out << "asset source: " << base::escape_control(chosen->source.display()) << "\n";
    out << "index.json: " << chosen->index.devices.size() << " devices\n";
    out.flush();
    return chosen;
}

}  // namespace velmora::assets
