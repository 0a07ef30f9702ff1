/*
 * Builds the tray icon's menu from the agent's configuration record and routes the tray's pointer
 * and menu events. Texts come from a per-language table whose first row is the fallback.
 * build_tray_menu turns language, pairing, pause state and child name into six items; setup_tray
 * installs them at start-up and refresh_tray_menu replaces them later. Clicks and the "show" item
 * bring the main window forward on the calling thread. "toggle_pause" and "quit" run as spawned
 * tasks that go through carry_out_child_request and, when a parent must approve, emit
 * "action-pending" with the request's id.
 */
#include "tray.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"

namespace kestrimond {

// 11 times U+2500 BOX DRAWINGS LIGHT HORIZONTAL.
constexpr std::string_view tray_separator = "───────────";

// Each row lists, in the field order of TrayLabels, the language code, the connected and
// not-paired status texts, then show, pause, resume and quit; row 0 must stay English because
// tray_labels_for falls back to it.
const std::array<TrayLabels, 15> TRAY_LABELS {{
    {"en", "Status: Connected", "Status: Not paired", "Show Window", "Pause Monitoring", "Resume Monitoring",
        "Quit"},
    {"tr", "Durum: Bağlı", "Durum: Eşleşmedi", "Pencereyi Göster", "İzlemeyi Duraklat", "İzlemeyi Sürdür",
        "Çıkış"},
    {"ar", "الحالة: متصل", "الحالة: غير مقترن", "إظهار النافذة", "إيقاف المراقبة مؤقتًا", "استئناف المراقبة",
        "إنهاء"},
    {"de", "Status: Verbunden", "Status: Nicht gekoppelt", "Fenster anzeigen", "Überwachung pausieren",
        "Überwachung fortsetzen", "Beenden"},
    {"es", "Estado: Conectado", "Estado: Sin emparejar", "Mostrar ventana", "Pausar monitoreo",
        "Reanudar monitoreo", "Salir"},
    {"fr", "État : Connecté", "État : Non jumelé", "Afficher la fenêtre", "Mettre en pause",
        "Reprendre la surveillance", "Quitter"},
    {"hi", "स्थिति: जुड़ा हुआ", "स्थिति: पेयर नहीं", "विंडो दिखाएं", "निगरानी रोकें", "निगरानी जारी रखें", "बंद करें"},
    {"ja", "状態: 接続中", "状態: 未ペアリング", "ウィンドウを表示", "監視を一時停止", "監視を再開", "終了"},
    {"ko", "상태: 연결됨", "상태: 미연결", "창 표시", "모니터링 일시 중지", "모니터링 재개", "종료"},
    {"nl", "Status: Verbonden", "Status: Niet gekoppeld", "Venster tonen", "Monitoring pauzeren",
        "Monitoring hervatten", "Afsluiten"},
    {"no", "Status: Tilkoblet", "Status: Ikke paret", "Vis vindu", "Pause overvåking", "Gjenoppta overvåking",
        "Avslutt"},
    {"pt", "Estado: Conectado", "Estado: Não emparelhado", "Mostrar janela", "Pausar monitoramento",
        "Retomar monitoramento", "Sair"},
    {"ru", "Статус: Подключено", "Статус: Не сопряжено", "Показать окно", "Приостановить мониторинг",
        "Возобновить мониторинг", "Выход"},
    {"sv", "Status: Ansluten", "Status: Ej parkopplad", "Visa fönster", "Pausa övervakning",
        "Återuppta övervakning", "Avsluta"},
    {"zh", "状态：已连接", "状态：未配对", "显示窗口", "暂停监控", "恢复监控", "退出"},
}};

const TrayLabels& tray_labels_for(std::string_view language)
{
    // Linear, case-sensitive match on the whole code, so "de" finds German while "DE" or "de-AT"
    // fall through to the English row.
    for (const auto& row : TRAY_LABELS)
        if (row.language == language)
            return row;
    return TRAY_LABELS[0];
}

TrayMenu build_tray_menu(const AgentConfig& config)
{
    const TrayLabels& labels = tray_labels_for(config.language);
    // A paired record shows the connected text with the child's name in parentheses, or "(?)" when
    // no name is stored; an unpaired one shows only the not-paired text.
    std::string status = config.is_paired
        ? fmt::format("{} ({})", labels.connected, config.child_name ? *config.child_name : std::string("?"))
        : std::string(labels.not_paired);
    // Each entry is id, label, enabled; the ids are what on_tray_menu_event matches, and
    // Pause/Resume is disabled whenever the record is not paired.
    return {
        {"status", status, false},
        {"separator1", std::string(tray_separator), false},
        {"show", std::string(labels.show), true},
        {"toggle_pause", std::string(config.is_paused ? labels.resume : labels.pause), config.is_paired},
        {"separator2", std::string(tray_separator), false},
        {"quit", std::string(labels.quit), true},
    };
}

void refresh_tray_menu(AppHandle& app, const AgentConfig& config)
{
    if (!app.has_tray_icon())
        return;
    (void)app.set_tray_menu(build_tray_menu(config));
}

std::expected<void, std::string> setup_tray(AppHandle& app, const SharedConfig& config)
{
    if (!app.has_tray_icon())
        return std::unexpected(std::string("no tray icon \"main\" is configured in the application "
                                           "configuration file (src/app_config.cpp)"));
    AgentConfig record;
    // try_lock does not wait: when another thread holds the configuration, the first menu is built
    // from a fresh record's defaults and keeps them until the next refresh.
    if (auto guard = config->try_lock())
        record = **guard;
    else
        record = new_agent_config();
    return app.set_tray_menu(build_tray_menu(record));
}

namespace {

void show_and_focus(AppHandle& app)
{
    if (!app.has_main_window())
        return;
    (void)app.show_window();
    (void)app.focus_window();
}

} // namespace

void on_tray_icon_event(AppHandle& app, const TrayPointerEvent& event)
{
    // The press and the release of one left click each match, so a single click calls
    // show_and_focus twice.
    bool left_click = event.button == TrayPointerEvent::Button::Left
        && (event.kind == TrayPointerEvent::Kind::Press || event.kind == TrayPointerEvent::Kind::Release);
    if (left_click)
        show_and_focus(app);
}

void on_tray_menu_event(const AppHandlePtr& app, const SharedConfig& config, std::string_view item_id)
{
    // Unknown ids fall through and are ignored; the spawned tasks capture copies of both handles
    // because they run after this call returns.
    if (item_id == "show")
        show_and_focus(*app);
    else if (item_id == "toggle_pause")
        spawn([app, config] { tray_toggle_pause(app, config); });
    else if (item_id == "quit")
        spawn([app, config] { tray_quit(app, config); });
}

void tray_toggle_pause(const AppHandlePtr& app, const SharedConfig& config)
{
    auto log = log_for(target::tray);
    auto outcome = carry_out_child_request(app, config, Surface::tray, ChildRequest::toggle_pause);
    // Any action other than ask_parent means the toggle already took effect; pause is logged as
    // paused, every other action as resumed.
    if (outcome.action != ChildAction::ask_parent) {
        log->info("Monitoring {}", outcome.action == ChildAction::pause ? "paused" : "resumed");
        return;
    }
    const auto& requested = outcome.answer;
    if (!requested) {
        log->error("Failed to request pause approval: {}", requested.error());
        return;
    }
    // The front end is given the request id and its kind so it can show the approval as pending.
    log->info("Pause approval requested: {}", *requested);
    (void)app->emit("action-pending", {{"actionId", *requested}, {"actionType", "pause"}});
}

void tray_quit(const AppHandlePtr& app, const SharedConfig& config)
{
    auto log = log_for(target::tray);
    auto outcome = carry_out_child_request(app, config, Surface::tray, ChildRequest::quit);
    // No approval was needed, so nothing is left to do here.
    if (outcome.action != ChildAction::ask_parent)
        return;
    const auto& requested = outcome.answer;
    if (!requested) {
        log->error("Failed to request quit approval: {}", requested.error());
        return;
    }
    log->info("Quit approval requested: {}", *requested);
    (void)app->emit("action-pending", {{"actionId", *requested}, {"actionType", "quit"}});
    // Brought forward after the event so the pending quit request is in view.
    show_and_focus(*app);
}

} // namespace kestrimond
