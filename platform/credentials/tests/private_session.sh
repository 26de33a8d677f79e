#!/usr/bin/env bash
# Starts a private D-Bus session bus in <folder> and, with "keyring", an unlocked gnome-keyring
# serving the Secret Service on it; with "startable", the bus could start a Secret Service on
# demand, which would only create the file <folder>/started; with "activatable", the bus starts an
# unlocked gnome-keyring on demand (as desktop sessions do), none running yet.
# Prints DBUS_SESSION_BUS_ADDRESS=... and DBUS_PID=... lines.
# The bus stops when the process <watched-pid> ends (gnome-keyring follows its bus), so a
# crashed test leaves nothing running. Usage: private_session.sh keyring|bare|startable|activatable <folder> <watched-pid>
set -euo pipefail

mode="$1" folder="$2" watched="$3"

# Descriptors inherited from the caller (a test runner's pipes) must not be held open by the
# daemons, or the caller would never see them close.
for fd in $(ls /proc/$$/fd); do
  if [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
done
mkdir -p "$folder/home" "$folder/data" "$folder/run" "$folder/bus"
chmod 700 "$folder/run"
export HOME="$folder/home" XDG_DATA_HOME="$folder/data" XDG_RUNTIME_DIR="$folder/run"
export XDG_CONFIG_HOME="$folder/home/.config" XDG_CACHE_HOME="$folder/home/.cache"

# No system service folders: nothing on this bus is started on demand but what we declare here.
mkdir -p "$folder/services"
if [ "$mode" = startable ]; then
  cat > "$folder/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/usr/bin/touch $folder/started
SERVICE
fi
if [ "$mode" = activatable ]; then
  cat > "$folder/start-keyring.sh" <<START
#!/usr/bin/env bash
touch "$folder/started"
printf '%s' "private-session-password" |
  exec gnome-keyring-daemon --foreground --unlock --components=secrets >"$folder/keyring.out" 2>&1
START
  chmod +x "$folder/start-keyring.sh"
  cat > "$folder/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=$folder/start-keyring.sh
SERVICE
fi
cat > "$folder/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$folder/bus</listen>
  <servicedir>$folder/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

started="$(dbus-daemon --config-file="$folder/bus.conf" --fork --print-address=1 --print-pid=1)"
address="$(sed -n 1p <<<"$started")"
pid="$(sed -n 2p <<<"$started")"
if [ -z "$address" ] || [ -z "$pid" ]; then
  echo "dbus-daemon did not start" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="$address"

( while kill -0 "$watched" 2>/dev/null; do sleep 1; done; kill "$pid" 2>/dev/null ) </dev/null >/dev/null 2>&1 &

if [ "$mode" = keyring ]; then
  # --unlock reads the login keyring's password from standard input and creates that keyring.
  if ! printf '%s' "private-session-password" |
      gnome-keyring-daemon --unlock --components=secrets --daemonize >"$folder/keyring.out" 2>&1; then
    kill "$pid" 2>/dev/null || true
    echo "gnome-keyring-daemon did not start: $(cat "$folder/keyring.out")" >&2
    exit 1
  fi
  # The daemon answers before it has taken its bus name; wait for the name.
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      break
    fi
    sleep 0.1
  done
fi

echo "DBUS_SESSION_BUS_ADDRESS=$address"
echo "DBUS_PID=$pid"
