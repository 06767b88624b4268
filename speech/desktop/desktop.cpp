/*
 * Runs the GTK desktop window, starts the bundled engine as a child process on a local port, and
 * talks to it over HTTP from at most one worker thread at a time. Widgets are touched only on the
 * main-loop thread; a worker hands its results back through post, which queues a callback for the
 * main loop. The busy flag and the greyed Send button keep a second job from starting. The closing
 * flag, set when the window goes away, makes queued callbacks skip the widgets. Each change to the
 * conversation history is rendered into the transcript and then saved.
 */
#include "desktop.h"

#include <curl/curl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "conversation.h"
#include "engine_client.h"
#include "library.h"
#include "processes.h"
#include "tasks.h"

namespace orvo::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The mark that render_conversation keeps at the end of the transcript.
constexpr const char* kTranscriptEnd = "transcript-end";

// Loaded once by build_window at application priority for the whole default screen, so these sizes
// override the theme's for every window, button and text view.
constexpr const char* kStyle =
    "window { font-family: Sans; font-size: 14px; } textview { font-size: 16px; } "
    "button { padding: 8px; border-radius: 8px; }";

// ---- buttons: each owns its handler, destroyed with the signal connection ----

void on_button_clicked(GtkButton*, gpointer handler) { (*static_cast<std::function<void()>*>(handler))(); }

// Runs when the "clicked" connection is destroyed together with its button, deleting the
// std::function that add_button allocated for it.
void free_button_callback(gpointer handler, GClosure*) { delete static_cast<std::function<void()>*>(handler); }

// Packs from the end of the box, so the first button added sits at the far end and each later one
// lands before it. The button is returned so that a caller can keep it, as build_window does for
// Send.
GtkWidget* add_button(const char* label, GtkWidget* box, std::function<void()> handler) {
    GtkWidget* button = gtk_button_new_with_label(label);
    gtk_box_pack_end(GTK_BOX(box), button, FALSE, FALSE, 0);
    g_signal_connect_data(button, "clicked", G_CALLBACK(on_button_clicked), new std::function<void()>(std::move(handler)),
                          free_button_callback, GConnectFlags(0));
    return button;
}

// Flips the process-wide prefer-dark setting from its current value, so every window of the
// process follows.
void toggle_dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    g_object_set(settings, "gtk-application-prefer-dark-theme", !dark, nullptr);
}

// The idle source that post queues: it runs the callback once on the main loop, frees it, and
// removes itself by returning G_SOURCE_REMOVE.
gboolean run_posted_callback(gpointer data) {
    auto* callback = static_cast<std::function<void()>*>(data);
    (*callback)();
    delete callback;
    return G_SOURCE_REMOVE;
}

// Copies the whole buffer, hidden characters included (TRUE), into a std::string and frees GLib's
// copy; a null result becomes the empty string.
std::string text_of(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Sets closing before anything else, so posted callbacks and worker loops stop touching the
// window. It sends the engine SIGTERM and leaves the main loop; joining the worker and reaping the
// engine are left to ~Desktop.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    desktop->closing.exchange(true);
    if (desktop->engine_pid > 0) ::kill(desktop->engine_pid, SIGTERM);
    gtk_main_quit();
}

// SIGTERM, SIGINT or SIGHUP to the desktop closes the window, so the engine is stopped and
// reaped as when the user closes it (a killed desktop would leave the engine running).
gboolean on_quit_signal(gpointer data) {
    // The signal arrives through the GLib main loop, so destroying widgets here is allowed. The
    // closing check keeps a second signal from destroying the window again, and G_SOURCE_CONTINUE
    // keeps the handler installed.
    auto* desktop = static_cast<Desktop*>(data);
    if (desktop->window && !desktop->closing.load()) gtk_widget_destroy(desktop->window);
    return G_SOURCE_CONTINUE;
}

// Armed by desktop_main 25 seconds after setup in smoke mode. It leaves with status 2 through
// _exit, which runs no destructors and flushes no stdio buffers; that is why stdout and stderr are
// flushed by hand.
gboolean smoke_test_timeout(gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    std::fputs("GUI smoke test timed out\n", stderr);
    std::fflush(stderr);
    // The engine is stopped and reaped first: a stuck check must not leave a server behind.
    desktop->closing.exchange(true);
    stop_child(desktop->engine_pid, 5s);
    std::fflush(stdout);
    ::_exit(2);
}

// Queued 350 ms after the first engine state in smoke mode. Pending events are drained first so
// the window is drawn, then its whole allocated area is written as a PNG to the path in the
// environment variable; a failed capture or save still quits.
gboolean save_screenshot_and_quit(gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    if (const char* path = std::getenv("ORVO_GUI_TEST_SCREENSHOT"); path && !desktop->closing.load()) {
        while (gtk_events_pending()) gtk_main_iteration();
        GdkWindow* drawable = gtk_widget_get_window(desktop->window);
        GdkPixbuf* pixbuf = drawable ? gdk_pixbuf_get_from_window(drawable, 0, 0,
                                                                   gtk_widget_get_allocated_width(desktop->window),
                                                                   gtk_widget_get_allocated_height(desktop->window))
                                     : nullptr;
        if (pixbuf) {
            gdk_pixbuf_save(pixbuf, path, "png", nullptr, nullptr);
            g_object_unref(pixbuf);
        }
    }
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// Scrolls the transcript to its end once more after GTK has measured all of its lines: the
// text view measures them in idle steps of a higher priority, and lines measured after the
// first scroll can leave the newest message below the view.
gboolean scroll_transcript_to_end(gpointer data) {
    auto* desktop = static_cast<Desktop*>(data);
    if (!desktop->closing.load()) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(desktop->transcript);
        gtk_text_view_scroll_to_mark(desktop->transcript, gtk_text_buffer_get_mark(buffer, kTranscriptEnd), 0.0, FALSE,
                                     0.0, 0.0);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

// ---- lifecycle ----

Desktop::~Desktop() {
    // The order matters: closing and SIGTERM come before the join, so a worker still waiting on
    // the engine can finish. Only then is the engine reaped. A pid that is not positive, such as
    // -1 after a failed start, is skipped.
    closing.exchange(true);
    if (engine_pid > 0) ::kill(engine_pid, SIGTERM);
    if (worker.joinable()) worker.join();
    if (engine_pid > 0) wait_for_child(engine_pid);
}

// Any exception here, such as a failed create_directories or engine start, reaches desktop_main,
// which reports it and exits with 1. The conversation is loaded before build_window because
// render_conversation needs history.
void Desktop::setup() {
    char exe[4096];
    // readlink does not add a NUL, so one byte is left free for the terminator set below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) throw std::runtime_error("Cannot locate application");
    exe[n] = '\0';
    engine_path = (fs::path(exe).parent_path() / "orvo").string();
    models_dir = fs::path(g_get_home_dir()) / ".orvo/models";
    conversation_path = fs::path(g_get_user_data_dir()) / "orvo/conversation.json";
    fs::create_directories(models_dir);
    LoadedConversation loaded = load_conversation(conversation_path);
    history = std::move(loaded.history);
    // False when an unreadable file had to stay in place, so that no later save overwrites it.
    save_enabled = loaded.can_save;
    conversation_note = conversation_load_note(loaded);
    // The note also goes to the status line with the first engine state; see show_engine_state.
    if (!conversation_note.empty()) std::fprintf(stderr, "%s\n", conversation_note.c_str());

    build_window();
    render_conversation();
    gtk_widget_show_all(window);
    start_engine();
    refresh(true);
}

void Desktop::build_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Orvo");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    const std::string icon = (fs::path(engine_path).parent_path() / "orvo.png").string();
    GError* no_icon = nullptr;  // a missing or unreadable icon is no failure
    // The icon is looked up beside the engine binary.
    gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), &no_icon);
    g_clear_error(&no_icon);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so this one can be dropped.
    g_object_unref(css);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(column), 18);
    gtk_container_add(GTK_CONTAINER(window), column);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title),
                         "<span size='x-large' weight='bold'>Orvo</span>   Local models, on the computer you own");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_box_pack_start(GTK_BOX(header), title, TRUE, TRUE, 0);
    add_button("Light / dark", header, toggle_dark_theme);
    gtk_box_pack_start(GTK_BOX(column), header, FALSE, FALSE, 0);

    GtkWidget* library = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    model_combo = GTK_COMBO_BOX_TEXT(gtk_combo_box_text_new());
    gtk_widget_set_hexpand(GTK_WIDGET(model_combo), TRUE);
    gtk_box_pack_start(GTK_BOX(library), GTK_WIDGET(model_combo), TRUE, TRUE, 0);
    gpu_check = GTK_TOGGLE_BUTTON(gtk_check_button_new_with_label("NVIDIA GPU"));
    gtk_toggle_button_set_active(gpu_check, TRUE);
    gtk_box_pack_start(GTK_BOX(library), GTK_WIDGET(gpu_check), FALSE, FALSE, 0);
    add_button("Load", library, [this] { load(); });
    add_button("Refresh", library, [this] { refresh(false); });
    add_button("Add model", library, [this] { import_model(); });
    gtk_box_pack_start(GTK_BOX(column), library, FALSE, FALSE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_vexpand(scroller, TRUE);
    transcript = GTK_TEXT_VIEW(gtk_text_view_new());
    gtk_text_view_set_editable(transcript, FALSE);
    gtk_text_view_set_wrap_mode(transcript, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(transcript, 18);
    gtk_text_view_set_right_margin(transcript, 18);
    gtk_text_view_set_top_margin(transcript, 16);
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(transcript), &start);
    // Right gravity (FALSE), so the mark stays after text inserted at its place;
    // render_conversation moves it to the buffer's end after every rewrite.
    gtk_text_buffer_create_mark(gtk_text_view_get_buffer(transcript), kTranscriptEnd, &start, FALSE);
    gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(transcript));
    gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);

    composer = GTK_TEXT_VIEW(gtk_text_view_new());
    gtk_text_view_set_wrap_mode(composer, GTK_WRAP_WORD_CHAR);
    gtk_widget_set_size_request(GTK_WIDGET(composer), -1, 95);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(composer), FALSE, FALSE, 0);

    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    add_button("New chat", actions, [this] { new_chat(); });
    add_button("Transcribe audio", actions, [this] { speech(false); });
    add_button("Speak text", actions, [this] { speech(true); });
    add_button("Get speech models", actions, [this] { get_speech_models(); });
    // Range 16 to 4096 in steps of 16, starting at 512; submit reads the value when the message is
    // sent.
    max_tokens_spin = GTK_SPIN_BUTTON(gtk_spin_button_new_with_range(16, 4096, 16));
    gtk_spin_button_set_value(max_tokens_spin, 512);
    gtk_widget_set_tooltip_text(GTK_WIDGET(max_tokens_spin), "Maximum generated tokens");
    gtk_box_pack_start(GTK_BOX(actions), GTK_WIDGET(max_tokens_spin), FALSE, FALSE, 0);
    add_button("Maths", actions, [this] { maths(); });
    // Kept so that job can grey Send out while a job runs.
    send_button = add_button("Send", actions, [this] { submit(); });
    gtk_box_pack_start(GTK_BOX(column), actions, FALSE, FALSE, 0);

    attachment_label = GTK_LABEL(gtk_label_new(""));
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(attachment_label), FALSE, FALSE, 0);
    status_label = GTK_LABEL(gtk_label_new("Starting bundled engine…"));
    gtk_label_set_line_wrap(status_label, TRUE);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(status_label), FALSE, FALSE, 0);
    GtkWidget* footer = gtk_label_new("A Tovarine Imaging product · Inference stays on this computer");
    gtk_box_pack_start(GTK_BOX(column), footer, FALSE, FALSE, 0);
}

void Desktop::set_status(const std::string& text) {
    // GTK labels need valid UTF-8, and a status may carry exception text or file paths that are
    // not.
    gtk_label_set_text(status_label, displayable_text(text).c_str());
}

// ---- jobs ----

void Desktop::post(std::function<void()> callback) {
    // Callable from any thread, since g_idle_add is thread-safe. The callback runs later on the
    // main-loop thread, which takes ownership of the heap copy.
    g_idle_add(run_posted_callback, new std::function<void()>(std::move(callback)));
}

namespace {

// Runs on the worker thread. A thrown error becomes the status, and the second post always
// follows, even after a failure, so busy is cleared and Send comes back. Both callbacks check
// closing before touching widgets.
void job_thread_main(Desktop* desktop, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        std::string text = e.what();
        Desktop::post([desktop, text] {
            if (!desktop->closing.load()) desktop->set_status(text);
        });
    }
    Desktop::post([desktop] {
        if (desktop->closing.load()) return;
        desktop->busy = false;
        gtk_widget_set_sensitive(desktop->send_button, TRUE);
    });
}

}  // namespace

// busy is cleared only by the last callback the previous worker posts, so that worker is finishing
// and the join is short. If the thread cannot be created, std::thread throws system_error and the
// busy state is undone.
void Desktop::job(std::string status, std::function<void()> work) {
    if (busy) return;
    if (worker.joinable()) worker.join();
    busy = true;
    gtk_widget_set_sensitive(send_button, FALSE);
    set_status(status);
    try {
        worker = std::thread(job_thread_main, this, std::move(work));
    } catch (const std::system_error& e) {
        busy = false;
        gtk_widget_set_sensitive(send_button, TRUE);
        set_status(e.what());
    }
}

// ---- engine ----

void Desktop::start_engine() {
    // The engine listens on loopback only; base_url is built before spawning so the first request
    // has a target.
    const std::string port = std::to_string(reserve_local_port());
    base_url = "http://127.0.0.1:" + port;
    engine_pid = spawn_program({engine_path, "app", "--no-open", "--models-dir", models_dir.string(), "--port", port});
    if (engine_pid < 0) {
        engine_pid = -1;
        throw std::runtime_error("Cannot start bundled engine");
    }
}

// Each request carries a pointer to closing along with the engine's address.
json Desktop::request(const std::string& path, const json& body) const {
    return engine_request(EngineEndpoint{base_url, &closing}, path, body);
}

// ---- model library ----

void Desktop::refresh(bool wait) {
    // With wait set, up to 80 attempts are made, 150 ms apart, which is about 12 seconds of
    // sleeping. On the 80th failure (attempt 79), or once closing is set, the error is rethrown
    // and becomes the status. Without wait, one failure is enough.
    job("Connecting to local engine…", [this, wait] {
        for (int attempt = 0;; ++attempt) {
            try {
                json state = request("/api/state", nullptr);
                post([this, state] { show_engine_state(state); });
                return;
            } catch (const std::exception&) {
                if (!wait || attempt == 79 || closing.load()) throw;
            }
            std::this_thread::sleep_for(150ms);  // resumes after a signal for the rest of the time
        }
    });
}

// The combo is rebuilt from scratch; each entry's id is the name that load sends. The load note is
// appended only once and then cleared, so later refreshes do not repeat it.
void Desktop::show_engine_state(const json& state) {
    if (closing.load()) return;
    gtk_combo_box_text_remove_all(model_combo);
    for (const LibraryEntry& entry : library_entries(state))
        gtk_combo_box_text_append(model_combo, entry.id.c_str(), entry.text.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(model_combo), 0);
    set_status("Ready · " + loaded_model_text(state) + (conversation_note.empty() ? "" : "\n" + conversation_note));
    conversation_note.clear();
    if (smoke) {
        g_timeout_add(350, save_screenshot_and_quit, this);
        // In smoke mode the state is printed as one GUI_READY line, with invalid UTF-8 replaced
        // instead of throwing.
        std::string line = "GUI_READY " + state.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

void Desktop::load() {
    // The combo and the check box are read here on the main thread; the worker only sees copies.
    const gchar* active = gtk_combo_box_get_active_id(GTK_COMBO_BOX(model_combo));
    if (!active) return;
    std::string name = active;
    bool gpu = gtk_toggle_button_get_active(gpu_check);
    job("Loading model…", [this, name, gpu] {
        request("/api/load", {{"name", name}, {"gpu", gpu}, {"ctx", 4096}});
        json state = request("/api/state", nullptr);
        // A missing "backend" defaults to "cpu"; a value that is not a string throws, and its
        // error text becomes the status.
        std::string backend = state.contains("backend") ? state.at("backend").get<std::string>() : "cpu";
        post([this, name, backend] {
            if (!closing.load()) set_status("Model ready · " + backend + " · " + model_display_name(name));
        });
    });
}

// gtk_dialog_run blocks in a nested main loop, so signals and idle callbacks can run before it
// returns. Cancel gives the empty string. Overwrite confirmation only has an effect on save
// dialogs.
std::string Desktop::choose_file(const char* title, GtkFileChooserAction action) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, GTK_WINDOW(window), action, "Cancel", GTK_RESPONSE_CANCEL,
                                                    action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save" : "Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    std::string chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name) chosen = name;
        g_free(name);
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

// busy is checked before the dialog so that it does not open for nothing. closing is checked again
// after it, because the window may have been destroyed while the dialog was open.
void Desktop::import_model() {
    if (busy) return;
    std::string chosen = choose_file("Add local model", GTK_FILE_CHOOSER_ACTION_OPEN);
    if (chosen.empty() || closing.load()) return;
    job("Importing model…", [this, chosen] {
        import_model_file(chosen, models_dir);
        post([this] {
            if (!closing.load()) set_status("Model imported. Select Refresh to update the library.");
        });
    });
}

// ---- conversation ----

void Desktop::render_conversation() {
    // The whole buffer is rewritten from history on every change.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(transcript);
    const std::string text = conversation_text(history);
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<gint>(text.size()));
    // Scrolling to an iterator now would use line heights GTK has not measured yet (and before
    // the first allocation none at all); scrolling to a mark waits until the view has laid the
    // lines out, so the newest message ends on screen.
    GtkTextMark* end_mark = gtk_text_buffer_get_mark(buffer, kTranscriptEnd);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_move_mark(buffer, end_mark, &end);
    gtk_text_view_scroll_to_mark(transcript, end_mark, 0.0, FALSE, 0.0, 0.0);
    // Low priority puts this after GTK's own line measuring. No destroy notify is given: this is
    // only borrowed.
    g_idle_add_full(G_PRIORITY_LOW, scroll_transcript_to_end, this, nullptr);
}

void Desktop::save_conversation() {
    // A failed save is ignored and the in-memory history stays as it is.
    if (save_enabled) save_conversation_file(conversation_path, history);
}

// The user message is saved before the reply arrives, so it survives a failed request; in that
// case it stays in history without an answer. The worker gets a copy (messages), never history
// itself.
void Desktop::submit() {
    if (busy) return;
    std::string text = text_of(composer);
    if (text.empty() && attached_image.empty()) return;
    history.push_back(user_message(text, attached_image));
    json messages = history;
    render_conversation();
    save_conversation();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(composer), "", 0);
    attached_image.clear();
    gtk_label_set_text(attachment_label, "");
    int max_tokens = gtk_spin_button_get_value_as_int(max_tokens_spin);
    job("Generating locally…", [this, messages, max_tokens] {
        json reply = request("/v1/chat/completions",
                             {{"messages", messages}, {"stream", false}, {"max_tokens", max_tokens}, {"temperature", 0.7}});
        std::string content;
        try {
            // A reply without a string at choices[0].message.content fails the job, and the JSON
            // error text becomes the status.
            content = reply.at("choices").at(0).at("message").at("content").get<std::string>();
        } catch (const json::exception& e) {
            throw std::runtime_error(e.what());
        }
        json state = request("/api/state", nullptr);
        post([this, content, state] { show_chat_reply(content, state); });
    });
}

void Desktop::show_chat_reply(const std::string& content, const json& state) {
    if (closing.load()) return;
    // Added on the main thread only, after the worker has finished its requests.
    history.push_back({{"role", "assistant"}, {"content", content}});
    render_conversation();
    save_conversation();
    set_status(completion_status(state));
}

// Saving the empty array replaces the file on disk as well.
void Desktop::new_chat() {
    if (busy) return;
    history = json::array();
    render_conversation();
    save_conversation();
}

// ---- speech and maths ----

void Desktop::speech(bool speak) {
    // speak turns the composer text into a WAV file; otherwise a chosen audio file is transcribed
    // to text. Both paths are chosen before the job starts, since dialogs must run on the main
    // thread.
    if (busy) return;
    std::string input;
    const char* save_title;
    if (speak) {
        input = text_of(composer);
        if (input.empty()) {
            set_status("Enter text in the composer first");
            return;
        }
        save_title = "Save speech as WAV";
    } else {
        input = choose_file("Transcribe local audio", GTK_FILE_CHOOSER_ACTION_OPEN);
        if (input.empty()) return;
        save_title = "Save transcript as text";
    }
    std::string output = choose_file(save_title, GTK_FILE_CHOOSER_ACTION_SAVE);
    // The save dialog's nested loop may have seen the window closed.
    if (output.empty() || closing.load()) return;
    job(speak ? "Synthesizing speech locally…" : "Transcribing locally…", [this, speak, input, output] {
        run_speech_task(engine_path, speak, input, output);
        post([this, output] {
            if (!closing.load()) set_status("Saved · " + output);
        });
    });
}

void Desktop::get_speech_models() {
    job("Downloading and verifying speech models…", [this] {
        download_speech_models(engine_path, models_dir);
        post([this] {
            if (!closing.load()) set_status("Speech models ready");
        });
    });
}

void Desktop::maths() {
    if (busy) return;
    std::string expression = text_of(composer);
    // An empty expression, or one longer than kMaxExpressionBytes, is refused with a hint instead
    // of starting a job.
    if (expression.empty() || expression.size() > kMaxExpressionBytes) {
        set_status("Enter a mathematical expression first, for example sqrt(2)");
        return;
    }
    job("Calculating locally…", [this, expression] {
        MathsAnswer answer = run_calculation(engine_path, expression);
        post([this, expression, answer] {
            if (closing.load()) return;
            // Every message that maths_messages returns is appended in order, then rendered and
            // saved, as with a chat reply.
            for (json& message : maths_messages(expression, answer)) history.push_back(std::move(message));
            render_conversation();
            save_conversation();
            set_status("Verified maths · local");
        });
    });
}

// ---- entry ----

int desktop_main(int argc, char** argv) {
    // argv[1] is read before gtk_init_check, which may remove GTK's own options from argv.
    // gtk_init_check returns false when no display can be opened.
    const bool smoke = argc >= 2 && std::string_view(argv[1]) == "--smoke-test";
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Cannot open the display\n", stderr);
        return 1;
    }
    // Set up once before any worker thread exists, as libcurl requires for its global state.
    curl_global_init(CURL_GLOBAL_ALL);
    auto desktop = std::make_unique<Desktop>();
    desktop->smoke = smoke;
    try {
        desktop->setup();
    } catch (const std::exception& e) {
        // Running the destructor stops an engine already started before the error is printed.
        desktop.reset();
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (smoke) g_timeout_add_seconds(25, smoke_test_timeout, desktop.get());
    // Installed after a successful setup, so the pointer handed to the handlers is valid for the
    // whole main loop.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, desktop.get());
    gtk_main();
    // The destructor joins the worker and reaps the engine before libcurl's global cleanup.
    desktop.reset();
    curl_global_cleanup();
    return 0;
}

}  // namespace orvo::desktop
