#include "support/temp_data_dir.hpp"

#include <stdexcept>

#include <unistd.h>

#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/files.hpp"

namespace kestrimond::testing {

TempDataDir::TempDataDir()
    : TempDataDir(make_linux_desktop())
{
}

TempDataDir::TempDataDir(std::shared_ptr<DesktopSession> session)
    : TempDataDir(Desktop {
        std::move(session), std::make_shared<LinuxDesktopFiles>(), std::make_shared<LinuxDesktopSystem>()})
{
}

TempDataDir::TempDataDir(std::shared_ptr<DesktopFiles> files)
    : TempDataDir(Desktop {make_linux_session(), std::move(files), std::make_shared<LinuxDesktopSystem>()})
{
}

TempDataDir::TempDataDir(std::shared_ptr<DesktopSystem> system)
    : TempDataDir(Desktop {make_linux_session(), std::make_shared<LinuxDesktopFiles>(), std::move(system)})
{
}

TempDataDir::TempDataDir(Desktop desktop_layer)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrimond-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    config_home_.emplace("XDG_CONFIG_HOME", root_.string());
    install_desktop(std::move(desktop_layer));
}

TempDataDir::~TempDataDir()
{
    config_home_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void TempDataDir::write(const std::string& name, const std::string& content) const
{
    write_file(file(name), content);
}

std::string TempDataDir::read(const std::string& name) const
{
    return read_file(file(name));
}

bool TempDataDir::exists(const std::string& name) const
{
    return std::filesystem::exists(file(name));
}

} // namespace kestrimond::testing
