/*
 * Holds the command model as static tables and turns it into help text. Each command entry points
 * at its own option and example arrays, and the top-level help, the help of one command and the
 * "not in this build" notes are built by walking that one table. Lookup is by the full name, words
 * joined by single spaces, so a subcommand's parent is found from its name alone. The tables are
 * constant and the functions keep no state between calls. Options are described here, not parsed.
 */
#include "app/cli.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/text.h"
#include "common/log.h"
#include "common/process_exit.h"
#include "common/text.h"

namespace kelvarin::app::cli {
namespace {

// Entries print in this order. The widest flag, "--custodian-pubkey <hex>" with 24 characters,
// sets the flag column for the whole command, which leaves 50 characters for the help text. A
// longer flag would narrow that text and move the line breaks that the tests compare. A default is
// only text to print; nothing in this file applies it.
constexpr std::array kServeOptions{
    CommandOption{"--data-dir <path>", "", "On-disk store directory for this node.", true},
    CommandOption{"--listen <addr>", "", "Address the gRPC service binds (host:port).", true},
    CommandOption{"--config <path>", "",
                  "YAML config file (as written by `kelvarin config export`), layered UNDER env "
                  "and flags. Defaults to the platform config path; KELVARIN_CONFIG overrides it."},
    CommandOption{"--node-id <u64>", "",
                  "This node's raft id (env: KELVARIN_NODE_ID). Unset runs the single-node path; "
                  "must appear in --peers when set. Cluster nodes are not in this build: a node "
                  "with a node id refuses to start."},
    CommandOption{"--peers <id=addr,...>", "",
                  "Cluster membership (env: KELVARIN_PEERS). Empty runs single-node; a non-empty "
                  "value takes the cluster path, which is not in this build (the node refuses to "
                  "start)."},
    CommandOption{"--meta-members <id,...>", "",
                  "Meta group (group 0) membership (env: KELVARIN_META_MEMBERS). Empty with "
                  "--peers set defaults to the full peer set. Not in this build: a node with meta "
                  "members refuses to start."},
    CommandOption{"--owner-shards <n>", "0",
                  "Number of owner shards to place at bootstrap (0 is treated as 1). The "
                  "single-shard engine always has one."},
    CommandOption{"--ui-listen <addr>", "127.0.0.1:8080",
                  "Address the console port binds; in this build it serves the Prometheus page "
                  "at /metrics only (the admin UI is not built)."},
    CommandOption{"--no-ui", "", "Bind no console port: no /metrics page."},
    CommandOption{"--minimal", "",
                  "Run the bare single-shard engine (no meta group / enrichment / embedder), the "
                  "one node shape this build runs: required. Only meaningful with no cluster "
                  "flags."},
    CommandOption{"--no-auto-balance", "",
                  "Opt out of automatic shard placement and auto-split (guardrails stay). The "
                  "single-shard engine places nothing."},
    CommandOption{"--tls <off|auto|manual>", "off",
                  "Inter-node transport security. 'off' is plaintext; 'auto' mints its own certs; "
                  "'manual' takes --tls-cert/--tls-key/--tls-ca. Only 'off' runs in this build: "
                  "the single-shard engine refuses to start with auto or manual."},
    CommandOption{"--tls-accept-first", "",
                  "(auto) Pin unknown peers on first contact; drop once the cluster forms."},
    CommandOption{"--tls-san <a,b>", "", "(auto) Extra SANs for the minted certificate."},
    CommandOption{"--tls-cert <file>", "",
                  "(manual) Server certificate. Required with --tls manual."},
    CommandOption{"--tls-key <file>", "", "(manual) Private key. Required with --tls manual."},
    CommandOption{"--tls-ca <file>", "",
                  "(manual) Cluster trust root; required with --peers so this node can dial."},
    CommandOption{"--custodian-pubkey <hex>", "",
                  "Ed25519 anchor for the UCAN proof-of-access gate. Unset leaves the gate OFF. A "
                  "public key, not a secret. The gate is not in this build: the single-shard "
                  "engine refuses to start with it rather than serve ungated."},
    CommandOption{"--custodian-key <file>", "",
                  "Custodian seed file, for on-node delegation minting (not in this build; the "
                  "single-shard engine reads no key)."},
};

// Every example listens on a loopback address: a node without an authorization gate must not be
// shown reachable from other machines. The three cluster members share one machine on three
// loopback addresses.
constexpr std::array kServeExamples{
    Example{"single-shard engine, Prometheus page on 127.0.0.1:8080/metrics:",
            "kelvarin serve --minimal --data-dir ./data --listen 127.0.0.1:50051"},
    Example{"metrics page on another port:",
            "kelvarin serve --minimal --data-dir ./data --listen 127.0.0.1:50051 --ui-listen "
            "127.0.0.1:9100"},
    Example{"layer a config file under env + flags:",
            "kelvarin serve --minimal --data-dir ./data --listen 127.0.0.1:50051 --config "
            "~/.config/kelvarin/config.yaml"},
};

// "--out <dir>" is the widest flag here at 11 characters, so the help text wraps at 78 - (11 + 4)
// = 63.
constexpr std::array kKeygenOptions{
    CommandOption{"--out <dir>", "keys", "Directory to write the keychain into."},
    CommandOption{"--identity", "",
                  "Mint a PRINCIPAL key instead of the cluster trust root: writes `identity.key` "
                  "(0600) and prints its `did:key`. That did:key is what a custodian delegates TO, "
                  "and the seed is what `delegate --chain-from --key` signs a sub-delegation "
                  "with."},
};
// The first example has no comment, so command_help prints its command without a "# " line above
// it.
constexpr std::array kKeygenExamples{
    Example{"", "kelvarin keygen --out ./keys"},
    Example{"mint your own principal identity (not the cluster trust root):",
            "kelvarin keygen --identity --out ./keys"},
};

// The default field is free text: the one for --subject carries the remark "(for /admin)", so it
// must not be read as a value. Rules between options, such as --group against --subject, or
// --diff-cid given exactly twice, exist here only as help wording, because CommandOption has no
// field for them.
constexpr std::array kDelegateOptions{
    CommandOption{"--to <did:key>", "", "Operator's did:key (from the console's WASM keygen).",
                  true},
    CommandOption{"--custodian-key <file>", "",
                  "The cluster custodian seed file (keygen's custodian.key).", true},
    CommandOption{"--command <path>", "/admin", "The command to grant."},
    CommandOption{"--group <name>", "",
                  "Workspace group to root the chain at, by NAME (derives the subject DID). "
                  "Required for any non-/admin command unless --subject is given."},
    CommandOption{"--subject <did>", "did:kelvarin:group:0 (for /admin)",
                  "The subject DID to root the chain at. Mutually exclusive with --group."},
    CommandOption{"--pack-cid <cid>", "",
                  "Pin to an exact artifact for single-artifact ops (RemovePack, and the "
                  "unmounted-pack branches of GetPack/ForkPack). Repeatable. NOTE: a pinned "
                  "delegation ONLY works for calls carrying that CID — mint a separate unpinned "
                  "one for list/mount."},
    CommandOption{"--diff-cid <cid>", "",
                  "Pin a DiffPacks pair; pass exactly twice (base then target). Cannot be "
                  "combined with --pack-cid: policy predicates are ANDed and every selector must "
                  "resolve, so one delegation pins one call shape."},
    CommandOption{"--expires <dur>", "never", "Expiry from now, e.g. 30d / 24h / 90m / 3600s."},
    CommandOption{"--out <file>", "stdout", "Write the delegation JSON here."},
    CommandOption{"--chain-from <file>", "",
                  "SUB-DELEGATE instead of minting from the custodian: pass a grant you already "
                  "hold (the JSON this command wrote for you) and sign the next hop with --key. "
                  "The subject and the authority come from that grant, so --custodian-key, "
                  "--subject and --group do not apply, and --command may only NARROW what you "
                  "hold. --expires is required."},
    CommandOption{"--key <file>", "",
                  "With --chain-from: YOUR Ed25519 seed — the key the grant was issued to "
                  "(`kelvarin keygen --identity` mints one). 32 raw bytes or 64 hex chars."},
};
// Adjacent string literals join with nothing between them, so each piece must end or begin with
// the space that separates two arguments. The whitespace folding done when printing shortens runs
// of spaces but cannot put back a missing one.
constexpr std::array kDelegateExamples{
    Example{"grant an operator /admin for 30 days:",
            "kelvarin delegate --to did:key:z6Mk... --command /admin --custodian-key "
            "./keys/custodian.key --expires 30d --out admin.deleg.json"},
    Example{"grant the admin console the Kelvapack surface for one workspace:",
            "kelvarin delegate --to did:key:z6Mk... --command /memory/pack --group team-notes "
            "--custodian-key ./keys/custodian.key --out pack.deleg.json"},
    Example{"pin a delegation to a version pair so the console can diff them:",
            "kelvarin delegate --to did:key:z6Mk... --command /memory/pack/read --group "
            "team-notes --diff-cid bafkr4i...old --diff-cid bafkr4i...new --custodian-key "
            "./keys/custodian.key --out diff.deleg.json"},
    Example{"sub-delegate a grant you hold to an agent (no custodian key needed):",
            "kelvarin delegate --chain-from grant.json --key ./keys/identity.key --to "
            "did:key:z6Mk...agent --expires 7d --out chain.json"},
};

// --out rather than a shell redirection: the shell cannot create ~/.config/kelvarin on a fresh
// machine, --out does.
constexpr std::array kConfigExamples{
    Example{"write a config file and boot from it:",
            "kelvarin config export --out ~/.config/kelvarin/config.yaml"},
};
// The parent directories matter in the help because the examples write below ~/.config/kelvarin,
// which may not exist yet.
constexpr std::array kConfigExportOptions{
    CommandOption{"--out <file>", "stdout",
                  "Write the YAML to <file> instead of stdout (missing parent directories are "
                  "created, owner-only)."},
};
constexpr std::array kConfigExportExamples{
    Example{"", "kelvarin config export --out ~/.config/kelvarin/config.yaml"},
};
// This example starts with an environment assignment, not with the program name, so code that
// recognises example lines by their first word has to expect both forms.
constexpr std::array kConfigShowExamples{
    Example{"", "KELVARIN_ENRICH_LANES=8 kelvarin config show"},
};

// Neither --group nor --all is marked required, because one of the two is enough and the flag
// cannot express a choice. The usage line of "admin wipe" shows the alternative as (--group <id> |
// --all).
constexpr std::array kAdminWipeOptions{
    CommandOption{"--group <id>", "", "Flush exactly this group's data."},
    CommandOption{"--all", "", "Flush EVERY group on every owner shard (fresh-dataset reset)."},
    CommandOption{"--confirm", "", "Actually perform the wipe (required to destroy data)."},
    CommandOption{"--addr <uri>", "http://127.0.0.1:50051", "Node to dial."},
    CommandOption{"--token <bearer>", "", "Authorization metadata for a gated deployment."},
};
constexpr std::array kAdminWipeExamples{
    Example{"preview a full reset (no data touched):", "kelvarin admin wipe --all"},
    Example{"actually reset the whole dataset on a remote node:",
            "kelvarin admin wipe --all --confirm --addr http://node-2.example.internal:50051"},
    Example{"flush a single tenant group:", "kelvarin admin wipe --group acme --confirm"},
};

// That --loser may be repeated is said in its help and in the usage line, since an option entry
// has no field for it. The --addr and --token entries are separate copies of those in the wipe
// options, so a change to their wording or default has to be made in both arrays.
constexpr std::array kAdminMergeOptions{
    CommandOption{"--group <id>", "", "The group the winner and every loser belong to.", true},
    CommandOption{"--winner <uuid>", "",
                  "The entity that survives; it keeps its uuid, name and summary.", true},
    CommandOption{"--loser <uuid>", "", "An entity to fold into the winner. Repeat for several.",
                  true},
    CommandOption{"--reason <text>", "", "Audit text recorded on the replicated merge command."},
    CommandOption{"--confirm", "", "Actually perform the merge (required to change data)."},
    CommandOption{"--addr <uri>", "http://127.0.0.1:50051", "Node to dial."},
    CommandOption{"--token <bearer>", "", "Authorization metadata for a gated deployment."},
};
// The preview and the real run use the same ids and differ in --reason and --confirm, so a reader
// can go from one to the other by adding to the end of the line.
constexpr std::array kAdminMergeExamples{
    Example{"preview the merge (nothing is written):",
            "kelvarin admin merge-entities --group acme --winner "
            "0195c0de-0000-0000-0000-0000000000b1 --loser 0195c0de-0000-0000-0000-0000000000b2"},
    Example{"perform it, with an audit reason:",
            "kelvarin admin merge-entities --group acme --winner "
            "0195c0de-0000-0000-0000-0000000000b1 --loser 0195c0de-0000-0000-0000-0000000000b2 "
            "--reason 'B-29 fragmentation' --confirm"},
};

constexpr std::array kManualExamples{
    Example{"", "kelvarin manual > KELVARIN.md"},
};

// The order here is the display order of commands and of subcommands within their parent. The
// entries hold spans over the arrays above, which must therefore be declared first and have static
// storage. An empty pair of braces gives an empty span, and its section is then left out of the
// help. The last field defaults to true, so a command outside this build must spell out false, and
// a subcommand does not inherit it from its parent: "admin", "admin wipe" and "admin
// merge-entities" each state it.
constexpr std::array kCommands{
    Command{
        "serve",
        "Run a node: the gRPC service over a single-shard engine, with a metrics page",
        "Boots a node. This build runs one node shape, the bare single-shard engine (--minimal): "
        "one store serving Cypher through QueryService, server reflection and gRPC-Web on "
        "--listen, and the Prometheus page /metrics on --ui-listen. The other services are "
        "listed but answer UNIMPLEMENTED; the memory pipeline (enrichment, dreams, the local "
        "embedder), the admin UI, cluster membership, TLS and the authorization gate are not "
        "built. Without --minimal, or with a cluster flag (--peers, --node-id, --meta-members, "
        "or their KELVARIN_* environment equivalents), the node refuses to start. Nothing checks "
        "who calls, so keep --listen on a loopback address unless the network around the node "
        "is trusted. Configuration precedence, highest first: CLI flag > KELVARIN_* env > config "
        "file (`--config`) > built-in default.",
        "serve --data-dir <path> --listen <addr> [options]",
        kServeOptions,
        kServeExamples,
    },
    Command{
        "keygen",
        "Mint a cluster custodian Ed25519 keychain (or --identity, a principal key)",
        "Writes a custodian keychain into a directory: the secret seed to `custodian.key` (0600) "
        "and the public verifying key to `custodian.pub`. The seed feeds the server's "
        "`--custodian-key`; the public key feeds `--custodian-pubkey`. The two always agree "
        "because the pubkey is derived from the seed exactly as the server derives it.",
        "keygen [--identity] [--out <dir>]",
        kKeygenOptions,
        kKeygenExamples,
        false,
    },
    Command{
        "delegate",
        "Mint a custodian→operator UCAN delegation, or --chain-from one you hold",
        "Signs a UCAN delegation from the cluster custodian to an operator's `did:key`, over a "
        "command (default `/admin`). The output is a small JSON document — the base64 (cid, "
        "envelope) proof pair — that the operator imports into the admin console. The envelope "
        "is byte-identical to what the node's UcanVerifyLayer verifies.",
        "delegate --to <did:key> --custodian-key <file> [options]",
        kDelegateOptions,
        kDelegateExamples,
        false,
    },
    Command{
        "config",
        "Inspect the node's configuration surface (env vars + serve flags)",
        "kelvarin is configured by KELVARIN_* environment variables and `kelvarin serve` flags "
        "layered over built-in defaults. This command documents that surface. `config export` "
        "writes a documented YAML reference of every setting; that same file can be handed to "
        "`kelvarin serve --config` (it round-trips).",
        "config <command>",
        {},
        kConfigExamples,
    },
    Command{
        "config export",
        "Write a documented YAML reference of every operational setting",
        "Emits a comment block per setting (what it does, its type, its mutability) then `key: "
        "value  # from: <layer>`, where <layer> is `default` or `env` (a KELVARIN_* var set "
        "now). Valid YAML, and re-feedable to `kelvarin serve --config <file>`.",
        "config export [--out <file>]",
        kConfigExportOptions,
        kConfigExportExamples,
    },
    Command{
        "config show",
        "Print the settings whose value differs from the default",
        "Prints a table (SETTING, VALUE, SOURCE, MUTABILITY) of only the settings a KELVARIN_* "
        "override changed in this environment. Prints a one-line notice if nothing is "
        "overridden.",
        "config show",
        {},
        kConfigShowExamples,
    },
    Command{
        "admin",
        "Operator control-plane commands over a running node",
        "Talks to a running node's AdminService over gRPC: the wipe command and the "
        "entity-fragmentation repair (merge-entities).",
        "admin <command>",
        {},
        {},
        false,
    },
    Command{
        "admin wipe",
        "Flush a group namespace (or the whole dataset) — DESTRUCTIVE",
        "Flushes a group's data (or every group) on the running cluster; a single call from any "
        "node reaches every target shard's leader. Destructive and irreversible, so without "
        "--confirm it is a DRY RUN that prints what it would do and changes nothing.",
        "admin wipe (--group <id> | --all) [--confirm] [options]",
        kAdminWipeOptions,
        kAdminWipeExamples,
        false,
    },
    Command{
        "admin merge-entities",
        "Fold fragmented entity nodes into one — DESTRUCTIVE",
        "Repairs entity fragmentation: one real-world thing that extraction stored as several "
        "entity nodes, each holding part of its facts. Every edge that touches a loser is "
        "repointed at the winner, provenance is unioned, and each loser is stamped "
        "`superseded_by`, taken out of the vector and full-text indexes, and its name becomes "
        "one of the winner's aliases. Losers are never deleted. There is no un-merge, so without "
        "--confirm the node computes a DRY RUN that prints exactly which edges and aliases would "
        "move, and writes nothing.",
        "admin merge-entities --group <id> --winner <uuid> --loser <uuid> [--loser <uuid>]... "
        "[--confirm] [options]",
        kAdminMergeOptions,
        kAdminMergeExamples,
        false,
    },
    Command{
        "manual",
        "Print the full CLI reference (every command, option, setting) as Markdown",
        "Generated from the command model and the settings catalog, so it is exhaustive and "
        "cannot drift. Pipe it to a file or a model: `kelvarin manual > KELVARIN.md`.",
        "manual",
        {},
        kManualExamples,
        false,
    },
    Command{"version", "Print version information", "", "version", {}, {}},
    Command{
        "help", "Print this help, or the help of a given command", "", "help [<command>]", {}, {}},
};

// Counts spaces and adds one, so "serve" gives 1 and "admin wipe" gives 2. This relies on names in
// the table having single spaces and none at the ends: a double space would count as an extra word
// and drop the entry from its parent's list. An empty name also gives 1.
size_t word_count(std::string_view name) {
  return static_cast<size_t>(std::count(name.begin(), name.end(), ' ')) + 1;
}

// Gives the part of a subcommand's name to show under its parent, "wipe" for "admin wipe", and a
// one-word name unchanged. The result is a view into the argument's characters, not a copy, so it
// lives no longer than they do.
std::string_view last_word(std::string_view name) {
  const size_t sp = name.rfind(' ');
  return sp == std::string_view::npos ? name : name.substr(sp + 1);
}

}  // namespace

// The span covers the static table, so it and the entries stay valid for the whole run.
std::span<const Command> commands() { return kCommands; }

// Scans the table in order, comparing whole names with case and spacing intact. If two entries had
// the same name, the first would win and the second could never be looked up.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    // Loops by reference, so this is the address of the table entry itself and not of a local
    // copy. The caller does not own it and may keep it.
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool wants_help(std::span<const std::string> args) {
  // Must come before front(), which is undefined on an empty span. A command run without arguments
  // is not a request for help.
  if (args.empty()) return false;
  // The bare word counts only in first place, because further on it may be an ordinary value, such
  // as a directory named "help".
  if (args.front() == "help") return true;
  // The flags are matched at every position without knowing which options take values, so in
  // "--data-dir -h" the "-h" asks for help and is not taken as the directory. The match is on the
  // whole argument: "--help=yes" does not count.
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// Makes two passes over the table for the list, one to measure and one to print, then a third to
// collect the commands that are not built.
std::string top_level_help() {
  std::string out = fmt::format("{} — {}\n\nusage: {} <command> [options]\n\ncommands:\n", kProgram,
                                kTagline, kProgram);
  size_t width = 0;
  for (const Command& c : kCommands) {
    // Only the names that will be printed are measured. Counting subcommands too would let "admin
    // merge-entities", 20 characters, widen a column that needs 8 for "delegate".
    if (word_count(c.name) == 1) width = std::max(width, char_count(c.name));
  }
  for (const Command& c : kCommands) {
    if (word_count(c.name) != 1) continue;
    // With a width of 8, "serve" gets three spaces of padding and then the two-space gap, so every
    // summary starts in the same column. Summaries are not wrapped here, so their length in the
    // table decides the line length.
    out += fmt::format("  {}  {}\n", pad(c.name, width), c.summary);
  }
  // Collected from the table's flags, so changing an entry's flag is enough to add it to this
  // sentence or remove it.
  std::string not_built;
  for (const Command& c : kCommands) {
    // Subcommands are left out because they are not in the list above either; their own help
    // carries the note.
    if (word_count(c.name) != 1 || c.built) continue;
    if (!not_built.empty()) not_built += ", ";
    not_built += c.name;
  }
  // When everything is built, the blank line and the sentence are both left out.
  if (!not_built.empty()) {
    out += "\n";
    // The names are put into the sentence before wrapping, so the list can break across lines.
    // With the present table the first line ends after "keygen," at 69 characters, since "
    // delegate," would make it 79, one over the limit.
    for (const std::string& line :
         wrap(fmt::format("Not in this build yet (their help works, running them fails): {}.",
                          not_built),
              78)) {
      out += line + "\n";
    }
  }
  // The line breaks in this closing text are fixed by hand and do not pass through wrap.
  out += fmt::format(
      "\nRun `{} <command> --help` for a command's options and examples, or `{} manual`\n"
      "for the full reference. `{} --version` prints the version.\n",
      kProgram, kProgram, kProgram);
  return out;
}

// Builds the sections in a fixed order: header, build note, description, usage, subcommands,
// options, examples. Each optional section brings its own leading blank line, so leaving one out
// leaves no gap behind.
std::optional<std::string> command_help(std::string_view name) {
  const Command* cmd = find_command(name);
  // An unknown name is an ordinary result here. The callers decide what it means: required_help
  // aborts, and print_command_help_or_exit reports it to the user.
  if (cmd == nullptr) return std::nullopt;
  std::string out = fmt::format("{} {} — {}\n\n", kProgram, cmd->name, cmd->summary);
  // Stands ahead of the description so the reader learns it before the details of a command that
  // cannot run. The tests compare this sentence and its place after the header word for word.
  if (!cmd->built) out += "Not in this build yet: running it fails with exit status 1.\n\n";
  // wrap returns one empty line for empty text, so without this check "version" and "help" would
  // get stray blank lines before their usage.
  if (!cmd->description.empty()) {
    for (const std::string& line : wrap(cmd->description, 78)) out += line + "\n";
    out += "\n";
  }
  out += fmt::format("usage: {} {}\n", kProgram, cmd->usage);

  // The parent's own word count lets the search below accept names exactly one word longer, so
  // only direct children are listed and not deeper descendants.
  const size_t depth = word_count(cmd->name);
  std::vector<const Command*> subs;
  for (const Command& c : kCommands) {
    // The length test comes first because it makes the index into the child's name valid. The
    // space after the prefix stops a name like "configure" from counting as a child of "config".
    // For "admin wipe" under "admin": 10 > 6, the prefix matches, position 5 is a space, and 2
    // words equal 1 + 1.
    if (c.name.size() > cmd->name.size() + 1 && c.name.starts_with(cmd->name) &&
        c.name[cmd->name.size()] == ' ' && word_count(c.name) == depth + 1) {
      subs.push_back(&c);
    }
  }
  if (!subs.empty()) {
    size_t width = 0;
    // Measures the last word only, since that is what is printed; under "admin" the column is 14
    // wide, from "merge-entities".
    for (const Command* s : subs) width = std::max(width, char_count(last_word(s->name)));
    out += "\ncommands:\n";
    for (const Command* s : subs) {
      out += fmt::format("  {}  {}\n", pad(last_word(s->name), width), s->summary);
    }
  }

  if (!cmd->options.empty()) {
    size_t n = 0;
    // Counts characters, not bytes, to agree with the padding done by pad.
    for (const CommandOption& o : cmd->options) n = std::max(n, char_count(o.flag));
    // The 4 is the two-space indent plus the two-space gap after the flag. Lines aim at 78
    // characters, but the text keeps at least 20, so from a flag width of 55 upward lines may run
    // past 78. The test is written as an addition because the values are unsigned: for n above 74,
    // 78 - (n + 4) would wrap round to a huge width.
    const size_t text_width = n + 4 + 20 > 78 ? 20 : 78 - (n + 4);
    out += "\noptions:\n";
    for (const CommandOption& o : cmd->options) {
      std::string text(o.help);
      // The mark or default is added before wrapping, so it counts toward the width and can move
      // to the next line. A required option shows only its mark, even if it also has a default.
      // The two spaces in front become one when wrap folds the text.
      if (o.required) {
        text += "  [required]";
      } else if (!o.default_.empty()) {
        text += fmt::format("  (default: {})", o.default_);
      }
      const std::vector<std::string> lines = wrap(text, text_width);
      // front() is valid even for an option with empty help, because wrap returns at least one
      // line.
      out += fmt::format("  {}  {}\n", pad(o.flag, n), lines.front());
      for (size_t i = 1; i < lines.size(); ++i) {
        // Indents by the same n + 4 that was taken off the text width, so continuation lines start
        // under the first word of the help; for "serve" that is 28 spaces.
        out += std::string(n + 4, ' ') + lines[i] + "\n";
      }
    }
  }

  if (!cmd->examples.empty()) {
    out += "\nexamples:\n";
    for (const Example& e : cmd->examples) {
      if (!e.comment.empty()) out += fmt::format("  # {}\n", e.comment);
      // Folding keeps each example on one line however its literal is laid out in the table. It is
      // not wrapped, so that it can be copied whole, and may be longer than 78 characters.
      out += fmt::format("  {}\n", normalize_ws(e.command));
    }
  }
  return out;
}

// For names fixed in the code, where a missing entry means the table and the caller disagree. A
// name typed by a user belongs in print_command_help_or_exit, which reports it without aborting.
std::string required_help(std::string_view name, std::string_view invariant) {
  std::optional<std::string> help = command_help(name);
  if (!help) {
    // Has to come before the abort, which ends the process at once and would leave no explanation.
    common::write_stderr_line(invariant);
    std::abort();
  }
  // Moves the string out of the local optional; returning *help as it is would copy the text.
  return std::move(*help);
}

// The text already ends with a newline, so callers write it as it is. Only the name is escaped;
// the rest is fixed text.
std::string unknown_command_line(std::string_view name) {
  // The name is whatever the operator typed (or a script passed on): printed raw, a control
  // character in it would reach the terminal.
  return fmt::format("{}: unknown command '{}'. Run `{} help` for the command list.\n", kProgram,
                     common::escape_for_terminal(name), kProgram);
}

int print_command_help_or_exit(std::string_view name) {
  // A failed write to standard output can reach the caller only through this returned status, so
  // callers should pass it on as the exit status.
  if (std::optional<std::string> help = command_help(name)) return emit_stdout(kProgram, *help);
  write_stderr(unknown_command_line(name));
  // The call does not come back, which is why no return follows. Status 2 keeps an unknown command
  // apart from one that is known but not in this build, which fails with 1.
  common::exit_process(2);
}

}  // namespace kelvarin::app::cli
