#pragma once

// The window of orvo-desktop and everything it owns: widgets, the engine server process, the
// one job thread, the conversation and the paths.
//
// Threads: widgets, `busy` and `history` belong to the GTK main thread. A job's work runs on
// `worker` and reads only `base_url`, `engine_path`, `models_dir` (fixed before the first job),
// `closing` and what it captured; it hands results back with `post`, which queues a callable
// on the main loop. Once `closing` is set no posted callable touches a widget.

#include <gtk/gtk.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace orvo::desktop {

using json = nlohmann::json;

class Desktop {
public:
    GtkWidget* window = nullptr;
    GtkComboBoxText* model_combo = nullptr;
    GtkTextView* composer = nullptr;
    GtkTextView* transcript = nullptr;
    GtkLabel* status_label = nullptr;
    GtkWidget* send_button = nullptr;
    GtkToggleButton* gpu_check = nullptr;
    GtkSpinButton* max_tokens_spin = nullptr;
    GtkLabel* attachment_label = nullptr;
    std::string base_url;
    std::string engine_path;
    std::string attached_image;
    std::filesystem::path models_dir;
    std::filesystem::path conversation_path;
    pid_t engine_pid = -1;
    std::thread worker;
    std::atomic<bool> closing{false};
    bool busy = false;
    bool smoke = false;
    json history = json::array();
    // False when the conversation file could not be read and stayed at its place (a save would
    // replace it); what became of that file, shown once with the first engine state.
    bool save_enabled = true;
    std::string conversation_note;

    Desktop() = default;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    // Shutdown: `closing` set, SIGTERM to the engine, the job thread joined, the engine reaped.
    ~Desktop();

    // Paths, conversation, window, engine, first refresh. Throws std::exception with the
    // user-facing text when start-up fails.
    void setup();

    // Starts `work` on the job thread with `status` shown, unless a job runs (then nothing).
    void job(std::string status, std::function<void()> work);
    // Queues `callback` on the main loop (any thread); it runs once, in posting order.
    static void post(std::function<void()> callback);

    void start_engine();
    json request(const std::string& path, const json& body) const;

    void refresh(bool wait);
    void show_engine_state(const json& state);
    void load();
    void import_model();
    std::string choose_file(const char* title, GtkFileChooserAction action);

    void render_conversation();
    void save_conversation();
    void submit();
    void show_chat_reply(const std::string& content, const json& state);
    void new_chat();

    void speech(bool speak);
    void get_speech_models();
    void maths();

    void set_status(const std::string& text);

private:
    void build_window();
};

// The program: exit status 0 after the window closes, 1 when start-up fails.
int desktop_main(int argc, char** argv);

}  // namespace orvo::desktop
