/*
 * Registers the inline bodies for the account's devices and service requests. Each body reads its
 * named arguments from Args, calls the device_mgmt or service_requests function and wraps the
 * outcome with answer_of. All of them ignore the app handle. Since CommandSet matches each name to
 * an Inline row of the command table, a name missing from the table, or declared there with
 * another kind, makes registered_commands throw std::logic_error on its first call.
 */
#include "ui/device_commands.h"

#include <type_traits>

#include "device_mgmt.h"
#include "json/record.h"
#include "service_requests.h"

namespace quillfen::ui {

namespace {

using App = const shell::AppHandle&;

}  // namespace

void add_device_commands(CommandBodies& bodies) {
  namespace dm = device_mgmt;
  namespace sr = service_requests;

  // Devices and their tasks.
  bodies.add_inline("list_my_devices", [](const Args&, App) { return answer_of(dm::list_my_devices()); });
  bodies.add_inline("get_device_detail",
                    [](const Args& args, App) { return answer_of(dm::get_device_detail(args.text("deviceId"))); });
  bodies.add_inline("rename_device", [](const Args& args, App) {
    return answer_of(dm::rename_device(args.text("deviceId"), args.text("name")));
  });
  bodies.add_inline("list_device_tasks",
                    [](const Args& args, App) { return answer_of(dm::list_device_tasks(args.text("deviceId"))); });
  bodies.add_inline("get_device_task_report",
                    [](const Args& args, App) { return answer_of(dm::get_device_task_report(args.text("taskId"))); });
  bodies.add_inline("get_task_postmortem",
                    [](const Args& args, App) { return answer_of(dm::get_task_postmortem(args.text("taskId"))); });
  bodies.add_inline("get_device_treatments",
                    [](const Args& args, App) { return answer_of(dm::get_device_treatments(args.text("deviceId"))); });
  bodies.add_inline("get_device_activity", [](const Args&, App) { return answer_of(dm::get_device_activity()); });

  // Approvals, dispatch and servers.
  bodies.add_inline("get_pending_gates", [](const Args&, App) { return answer_of(dm::get_pending_gates()); });
  bodies.add_inline("get_approval_card",
                    [](const Args& args, App) { return answer_of(dm::get_approval_card(args.text("taskId"))); });
  bodies.add_inline("approve_task", [](const Args& args, App) {
    // approved is read with boolean, so the row must declare it as a required Bool.
    return answer_of(dm::approve_task(args.text("taskId"), args.boolean("approved")));
  });
  bodies.add_inline("dispatch_pc_task",
                    [](const Args& args, App) { return answer_of(dm::dispatch_pc_task(args.text("playbookName"))); });
  bodies.add_inline("dispatch_server_task", [](const Args& args, App) {
    // playbookVersion may be absent and is passed on through optional_i64; serverId is required.
    return answer_of(dm::dispatch_server_task(args.text("playbookName"), args.optional_i64("playbookVersion"),
                                              args.i64("serverId")));
  });
  bodies.add_inline("list_my_servers", [](const Args&, App) { return answer_of(dm::list_my_servers()); });
  bodies.add_inline("server_agent_upgrade",
                    [](const Args& args, App) { return answer_of(dm::server_agent_upgrade(args.i64("serverDbId"))); });
  bodies.add_inline("get_dispatch_options", [](const Args&, App) { return answer_of(dm::get_dispatch_options()); });
  bodies.add_inline("get_releases", [](const Args&, App) { return answer_of(dm::get_releases()); });

  // To-dos and service requests.
  bodies.add_inline("get_todos", [](const Args&, App) { return answer_of(sr::get_todos()); });
  bodies.add_inline("list_manager_service_requests",
                    [](const Args&, App) { return answer_of(sr::list_manager_service_requests()); });
  bodies.add_inline("dismiss_service_request",
                    [](const Args& args, App) { return answer_of(sr::dismiss_service_request(args.text("requestId"))); });
  bodies.add_inline("list_device_service_requests",
                    [](const Args&, App) { return answer_of(sr::list_device_service_requests()); });
  bodies.add_inline("notify_admin_service",
                    [](const Args& args, App) { return answer_of(sr::notify_admin_service(args.text("serviceKey"))); });

  // Locations and the remote ring.
  bodies.add_inline("get_linkage_locations", [](const Args&, App) { return answer_of(dm::get_linkage_locations()); });
  bodies.add_inline("locate_device",
                    [](const Args& args, App) { return answer_of(dm::locate_device(args.text("deviceId"))); });
}

}  // namespace quillfen::ui
