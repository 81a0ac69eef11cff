// A session on the real application as a blind person has it: the desktop's accessibility bus
// runs (at-spi2's bus launcher, on the session's private bus), and everything is read and pressed
// over AT-SPI as a screen reader does, through pyatspi (accessibility_bus.py). The sidebar's items,
// a show's episode rows with their facts and state, the player bar's controls and the search
// field are read; keys move the accessible focus; pressing a button over the bus acts. What a
// screen reader hears for five common steps is written down beside the session's pictures.

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "session.hpp"

namespace quillora::desktop::end_to_end {
namespace {

using base::testing::HttpServer;

const std::vector<std::string> kEpisodes = {
    "Harbour at dawn", "The lighthouse keeper", "Tides and charts", "Fog horns", "Salt roads",
};

std::string coast_feed() {
    std::string xml =
        "<?xml version=\"1.0\"?><rss version=\"2.0\" "
        "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel>"
        "<title>Coastal Hours</title><description>Walks along the coast.</description>";
    for (std::size_t i = 0; i < kEpisodes.size(); ++i) {
        xml += "<item><guid>coast-" + std::to_string(i) + "</guid><title>" + kEpisodes[i] +
               "</title><pubDate>" + std::to_string(20 - i) +
               " Jun 2026 08:00:00 GMT</pubDate><description>Notes of " + kEpisodes[i] +
               ".</description><itunes:duration>10:00</itunes:duration>"
               "<enclosure url=\"/audio/" +
               std::to_string(i) + ".wav\" type=\"audio/wav\" length=\"9600044\"/></item>";
    }
    return xml + "</channel></rss>";
}

// One element of the window as the bus gives it.
struct Node {
    std::string role;
    std::string name;
    std::string description;
    std::vector<std::string> states;
    std::string text;
    std::vector<double> value;  // minimum, current and maximum, for an element with a value
    std::string key;            // the key of its first action
    std::string position;       // "3 of 200", for a row of a list
    bool has(const std::string& state) const {
        return std::find(states.begin(), states.end(), state) != states.end();
    }
};

class EndToEndAccessibility : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = session_root();
        player::testing::write_wav(root_ / "tone.wav", 600);
        tone_ = read_text(root_ / "tone.wav");
    }
    void TearDown() override { stop_process(launcher_, SIGTERM); }

    // Starts the accessibility bus for the session's bus.
    void start_accessibility_bus(const App& app) {
        launcher_ = spawn({QUILLORA_ATSPI_BUS_LAUNCHER, "--launch-immediately"}, app.environment(),
                          "", root_ / "at-spi-bus-launcher.log");
        ASSERT_GT(launcher_, 0);
    }

    Ran reader(const App& app, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {QUILLORA_PYTHON3, QUILLORA_ACCESSIBILITY_SCRIPT});
        return run(arguments, app.environment(), root_, 60s);
    }

    // Every element of the window; empty while the application is not on the bus.
    std::vector<Node> read_tree(const App& app) const {
        const Ran ran = reader(app, {"dump"});
        std::vector<Node> nodes;
        if (ran.status != 0) return nodes;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded()) continue;
            Node node{
                json.value("role", ""),        json.value("name", ""),
                json.value("description", ""), json.value("states", std::vector<std::string>{}),
                json.value("text", ""),        json.value("value", std::vector<double>{}),
                json.value("key", ""),         json.value("position", "")};
            nodes.push_back(std::move(node));
        }
        return nodes;
    }

    static const Node* find(const std::vector<Node>& nodes, const std::string& role,
                            const std::string& name) {
        for (const Node& node : nodes) {
            if (node.role == role && node.name == name) return &node;
        }
        return nullptr;
    }
    static const Node* focused(const std::vector<Node>& nodes) {
        const Node* found = nullptr;
        for (const Node& node : nodes) {
            if (node.has("focused") && node.role != "filler" && node.role != "frame") found = &node;
        }
        return found;
    }

    // Polls the tree until `holds` is true of it; gives the last tree read.
    std::vector<Node> tree_until(const App& app,
                                 const std::function<bool(const std::vector<Node>&)>& holds,
                                 const std::string& name) const {
        std::vector<Node> nodes;
        app.until(
            [&] {
                nodes = read_tree(app);
                return holds(nodes);
            },
            name);
        return nodes;
    }

    struct Step {
        Step(const char* step, std::vector<std::string> pressed, std::string then_typed = {})
            : what(step), keys(std::move(pressed)), typed(std::move(then_typed)) {}
        const char* what;
        std::vector<std::string> keys;
        std::string typed;  // typed after the keys
    };
    // Listens on the bus while `steps` are pressed; gives what each step made a reader say and
    // adds them to `transcript`.
    std::vector<std::string> hear(const App& app, const std::string& file,
                                  const std::vector<Step>& steps, std::string& transcript) {
        const fs::path heard = root_ / file;
        const pid_t listener =
            spawn({QUILLORA_PYTHON3, QUILLORA_ACCESSIBILITY_SCRIPT, "listen", "240"},
                  app.environment(), heard, root_ / (file + ".err"));
        std::vector<std::string> said;
        if (!eventually([&] { return read_text(heard).find("listening") != std::string::npos; })) {
            ADD_FAILURE() << read_text(root_ / (file + ".err"));
            stop_process(listener, SIGTERM);
            return std::vector<std::string>(steps.size());
        }
        std::size_t read_so_far = read_text(heard).size();
        for (const Step& step : steps) {
            app.keys(step.keys);
            if (!step.typed.empty()) app.type(step.typed);
            app.settle(std::string("accessibility-") + step.what);
            // What the step made the reader say: the lines that come until a second passes
            // quietly (or nothing, for a step that says nothing).
            std::size_t size = read_so_far;
            eventually(
                [&] {
                    const std::size_t now = read_text(heard).size();
                    const bool quiet = now == size && now > read_so_far;
                    size = now;
                    return quiet;
                },
                4s);
            said.push_back(read_text(heard).substr(read_so_far));
            read_so_far += said.back().size();
            transcript += std::string("== ") + step.what + "\n" + said.back();
        }
        stop_process(listener, SIGTERM);
        return said;
    }

    fs::path root_;
    std::string tone_;
    pid_t launcher_ = -1;
    HttpServer feeds_{[this](httplib::Server& server) {
        server.Get("/coast.xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(coast_feed(), "application/rss+xml");
        });
        server.Get(R"(/audio/\d+\.wav)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(tone_, "audio/wav");
        });
    }};
};

std::string describe(const std::vector<Node>& nodes) {
    std::string out;
    for (const Node& node : nodes)
        out += node.role + " '" + node.name + "' " + node.description + "\n";
    return out;
}

TEST_F(EndToEndAccessibility, AScreenReaderReadsAndDrivesTheWindow) {
    testing::SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    XDisplay display(root_);
    ASSERT_FALSE(display.name().empty()) << read_text(root_ / "xvfb.log");
    App app(display, bus, root_ / "desk");
    const LibraryFile library = app.library();
    const auto count = [&](const std::string& sql) { return library.number(sql); };
    ASSERT_NO_FATAL_FAILURE(start_accessibility_bus(app));
    // Qt's bridge to the bus, whether or not a desktop setting asks for it.
    app.set_environment("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // The podcast directory (its chart at start, the searches) is reached through a proxy on this
    // machine that refuses every tunnel: it fails at once, whatever the machine's network, so
    // that what a reader hears does not hang on how long an unreachable host takes to fail.
    // The feeds, on 127.0.0.1, are asked directly.
    base::testing::ScriptedServer proxy(
        [](const base::testing::RawRequest&, base::testing::Connection& connection) {
            connection.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        });
    app.set_environment("https_proxy", proxy.url(""));
    app.set_environment("HTTPS_PROXY", std::nullopt);
    app.set_environment("no_proxy", "127.0.0.1,localhost");
    app.set_environment("NO_PROXY", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(app.start());

    // The sidebar's items.
    std::vector<Node> tree = tree_until(
        app, [](const auto& nodes) { return find(nodes, "list item", "Browse") != nullptr; },
        "accessibility-sidebar");
    for (const char* item : {"Continue", "Queue", "Saved", "Sources", "Browse"}) {
        EXPECT_TRUE(find(tree, "list item", item)) << item << " in\n" << describe(tree);
    }

    // A show's episode rows, with their facts and state.
    app.key("ctrl+shift+a");
    app.type(feeds_.url("/coast.xml"));
    app.key("Return");
    ASSERT_TRUE(
        app.until([&] { return count("SELECT count(*) FROM episodes") == 5; }, "accessibility-add"))
        << app.log();
    app.key("Escape");
    // The show's page opens on its current episode; its "All" filter, pressed over the bus, shows
    // every one.
    tree_until(
        app, [](const auto& nodes) { return find(nodes, "push button", "All") != nullptr; },
        "accessibility-show");
    const Ran all = reader(app, {"press", "All", "push button"});
    ASSERT_EQ(all.status, 0) << all.out;
    tree = tree_until(
        app,
        [](const auto& nodes) {
            for (const std::string& title : kEpisodes) {
                if (!find(nodes, "list item", title)) return false;
            }
            return find(nodes, "list item", "Coastal Hours") != nullptr;
        },
        "accessibility-rows");
    for (std::size_t i = 0; i < kEpisodes.size(); ++i) {
        const Node* row = find(tree, "list item", kEpisodes[i]);
        ASSERT_TRUE(row) << kEpisodes[i] << " in\n" << describe(tree);
        EXPECT_NE(row->description.find("10:00"), std::string::npos) << row->description;
        EXPECT_NE(row->description.find("2026-06-" + std::to_string(20 - i)), std::string::npos)
            << row->description;
        // Only the newest is current: it alone is new, and it downloads by itself.
        EXPECT_EQ(row->description.find("new") != std::string::npos, i == 0) << row->description;
    }

    // Keys move the accessible focus from row to row.
    app.key("Return");  // plays the first row, which has the keys
    tree = tree_until(
        app,
        [](const auto& nodes) {
            const Node* at = focused(nodes);
            return at && at->name == kEpisodes[0];
        },
        "accessibility-focus-first");
    ASSERT_TRUE(focused(tree)) << describe(tree);
    EXPECT_EQ(focused(tree)->name, kEpisodes[0]);
    app.key("j");
    tree = tree_until(
        app,
        [](const auto& nodes) {
            const Node* at = focused(nodes);
            return at && at->name == kEpisodes[1];
        },
        "accessibility-focus-next");
    ASSERT_TRUE(focused(tree)) << describe(tree);
    EXPECT_EQ(focused(tree)->name, kEpisodes[1]);
    EXPECT_TRUE(focused(tree)->has("selected"));

    // The player bar's controls, by name.
    for (const char* control : {"Pause", "Skip back 15 seconds", "Skip forward 30 seconds"}) {
        EXPECT_TRUE(find(tree, "push button", control)) << control << " in\n" << describe(tree);
    }
    EXPECT_TRUE(find(tree, "slider", "Position")) << describe(tree);

    // Pressing over the bus does what a click does: the rows' queue buttons queue three episodes.
    for (int i = 0; i < 3; ++i) {
        const Ran pressed = reader(app, {"press", "Queue", "push button"});
        ASSERT_EQ(pressed.status, 0) << pressed.out;
        ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM queue_entries") == i + 1; },
                              "accessibility-press"))
            << i;
        // The next press reads a tree in which this row says it is queued.
        tree_until(
            app,
            [&](const auto& nodes) {
                return std::count_if(nodes.begin(), nodes.end(), [](const Node& node) {
                           return node.role == "list item" &&
                                  node.description.find("queued") != std::string::npos;
                       }) == i + 1;
            },
            "accessibility-queued");
    }
    const Ran paused = reader(app, {"press", "Pause", "push button"});
    ASSERT_EQ(paused.status, 0) << paused.out;
    tree = tree_until(
        app, [](const auto& nodes) { return find(nodes, "push button", "Play") != nullptr; },
        "accessibility-pause");

    // The search field takes the keys and reads back what is typed.
    app.key("slash");
    app.type("tide");
    tree = tree_until(
        app,
        [](const auto& nodes) {
            const Node* at = focused(nodes);
            return at && at->has("editable") && at->text == "tide";
        },
        "accessibility-search");
    ASSERT_TRUE(focused(tree)) << describe(tree);
    EXPECT_EQ(focused(tree)->text, "tide");
    EXPECT_FALSE(focused(tree)->name.empty()) << "the field is named by its placeholder";
    app.key("Escape");
    app.key("Escape");

    // What a screen reader hears for five common steps.
    const std::vector<Step> steps = {
        {"open the queue", {"2"}}, {"move down two rows", {"j", "j"}}, {"play", {"Return"}},
        {"pause", {"space"}},      {"open settings", {"ctrl+comma"}},
    };
    std::string transcript;
    const std::vector<std::string> said_first = hear(app, "heard.txt", steps, transcript);
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_FALSE(said_first[i].empty()) << "nothing was said for " << steps[i].what;
    // Play and pause name the episode, not only the show.
    EXPECT_NE(said_first[3].find("status: Paused \u00b7 " + kEpisodes[2]), std::string::npos)
        << said_first[3];
    app.picture("accessibility-settings");

    // The settings' choices are radio buttons that say which of a row's is taken, and pressing
    // the other over the bus moves it.
    const auto next_choices = [](const std::vector<Node>& nodes) {
        return std::pair{find(nodes, "radio button", "Play next in queue"),
                         find(nodes, "radio button", "Play next from this podcast")};
    };
    tree = tree_until(
        app,
        [&](const auto& nodes) {
            const auto [queue, show] = next_choices(nodes);
            return queue && show;
        },
        "accessibility-choices");
    const auto [queue_choice, show_choice] = next_choices(tree);
    ASSERT_TRUE(queue_choice && show_choice) << describe(tree);
    ASSERT_NE(queue_choice->has("checked"), show_choice->has("checked")) << describe(tree);
    const bool queue_was_checked = queue_choice->has("checked");
    const std::string other =
        queue_was_checked ? "Play next from this podcast" : "Play next in queue";
    const Ran chosen = reader(app, {"press", other, "radio button"});
    ASSERT_EQ(chosen.status, 0) << chosen.out;
    tree_until(
        app,
        [&](const auto& nodes) {
            const auto [queue, show] = next_choices(nodes);
            return queue && show && queue->has("checked") != queue_was_checked &&
                   show->has("checked") == queue_was_checked;
        },
        "accessibility-choice-moved");

    // Back on the queue, the episode listened to for a while shows how far as a progress bar.
    app.key("Escape");
    tree = tree_until(
        app, [](const auto& nodes) { return find(nodes, "progress bar", "Listened") != nullptr; },
        "accessibility-listened");
    const Node* listened = find(tree, "progress bar", "Listened");
    ASSERT_TRUE(listened) << describe(tree);
    ASSERT_EQ(listened->value.size(), 3u) << describe(tree);
    EXPECT_EQ(listened->value[0], 0);
    EXPECT_EQ(listened->value[2], 1);
    EXPECT_GT(listened->value[1], 0);
    EXPECT_LT(listened->value[1], 1);
    EXPECT_NE(transcript.find("focus: " + kEpisodes[2]), std::string::npos) << transcript;
    // A row tells its place in its list.
    EXPECT_NE(said_first[1].find("3 of 3"), std::string::npos) << said_first[1];

    // The detail, an action, the overlays, a setting changed in place and the search results,
    // as a reader hears them; an overlay closing says nothing of the lines it covered.
    const std::vector<Step> more = {
        {"into the detail", {"l"}},
        {"save from the keys", {"s"}},
        {"back to the list", {"h"}},
        {"open the shortcuts", {"question"}},
        {"close the shortcuts", {"Escape"}},
        {"open the palette", {"ctrl+k"}},
        {"down in the palette", {"Down"}},
        {"close the palette", {"Escape"}},
        {"open settings again", {"ctrl+comma"}},
        {"change a setting", {"Right"}},
        {"change it back", {"Left"}},
        {"close settings", {"Escape"}},
        {"search", {"slash"}, "Harbour"},
        {"to the results", {"Return"}},
        {"open the hit", {"Return"}},
    };
    const std::vector<std::string> said = hear(app, "heard-2.txt", more, transcript);
    const auto heard_in = [&](std::size_t step, const std::string& text) {
        return said[step].find(text) != std::string::npos;
    };
    EXPECT_TRUE(heard_in(0, "into: Episode detail: " + kEpisodes[2] + " panel")) << said[0];
    EXPECT_TRUE(heard_in(0, "focus: Resume, push button, Enter")) << said[0];
    EXPECT_TRUE(heard_in(1, "status: Saved")) << said[1];
    EXPECT_TRUE(heard_in(2, "focus: " + kEpisodes[2])) << said[2];
    EXPECT_TRUE(heard_in(3, "into: Keyboard Shortcuts dialog")) << said[3];
    EXPECT_TRUE(heard_in(3, "focus: ")) << said[3];
    EXPECT_TRUE(heard_in(5, "into: Command palette dialog")) << said[5];
    EXPECT_TRUE(heard_in(5, "1 of ")) << said[5];
    EXPECT_TRUE(heard_in(6, "2 of ")) << said[6];
    EXPECT_TRUE(heard_in(8, "combo box")) << said[8];
    EXPECT_TRUE(heard_in(9, "name: Theme, combo box")) << said[9];
    // The count is said once for each set of results, once it is whole: the search as typed
    // (once the typing rests, when the directory is not to be asked), then the search Enter
    // asks for, whose directory search fails at once here.
    const auto counts_said = [&](std::size_t step) {
        std::size_t counts = 0;
        for (std::size_t at = said[step].find(" found"); at != std::string::npos;
             at = said[step].find(" found", at + 1))
            ++counts;
        return counts;
    };
    EXPECT_LE(counts_said(12), 1u) << said[12];
    EXPECT_LE(counts_said(13), 1u) << said[13];
    EXPECT_TRUE(heard_in(13, "focus: " + kEpisodes[0] + ", list item")) << said[13];
    EXPECT_TRUE(heard_in(13, "1 of 1")) << said[13];
    EXPECT_TRUE(heard_in(14, "into: Episode detail: " + kEpisodes[0] + " panel")) << said[14];
    EXPECT_TRUE(heard_in(14, "push button, Enter")) << said[14];
    for (const std::size_t closing : {4u, 7u, 11u}) {
        EXPECT_FALSE(heard_in(closing, "status: ")) << more[closing].what << ":\n" << said[closing];
    }
    // The search field's clear button has a name.
    app.key("slash");
    app.type("Fog");
    tree = tree_until(
        app,
        [](const auto& nodes) { return find(nodes, "push button", "Clear search") != nullptr; },
        "accessibility-clear-search");
    EXPECT_TRUE(find(tree, "push button", "Clear search")) << describe(tree);
    app.key("Escape");
    // The directory was asked, and only through the proxy.
    const auto asked = proxy.requests();
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked) {
        EXPECT_EQ(request.method, "CONNECT");
        EXPECT_EQ(request.target, "itunes.apple.com:443");
    }
    std::ofstream(picture_dir() / "end-to-end-accessibility-heard.txt") << transcript;
    std::cout << transcript;

    EXPECT_EQ(app.quit(), 0) << app.log();
}

}  // namespace
}  // namespace quillora::desktop::end_to_end
