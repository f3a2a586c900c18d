# Sourced with the build folder as argument: gives the tests a home and XDG
# folders of their own below it (each end-to-end test makes a fresh one
# below that), so nothing they run reads or writes the user's settings, data,
# caches or running instance.
home=$1/home
rm -rf "$home"
mkdir -p "$home"/{config,data,cache,state}
mkdir -m 0700 "$home/runtime"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime
unset DBUS_SESSION_BUS_ADDRESS
