#!/usr/bin/env bash
# The real-kernel end-to-end test: a small virtual machine (qemu, TCG) boots Debian's kernel
# with a busybox initramfs that mounts this tree read-only over 9p and runs build/tests/vm_tests
# on kernel HID devices that velmora-sim makes through /dev/uhid. The kernel package is fetched
# with apt-get download and kept in the cache folder between runs.
#
# Usage: scripts/vm-test.sh [build dir]. Ends with one line: "vm: N passed, M failed" (status 1
# on failures) or "vm: skipped: <reason>" (status 0) where the machine cannot start.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
build=$(realpath -m "${1:-build}")
cache=${VELMORA_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-vm}
vm_timeout=${VELMORA_VM_TIMEOUT:-900}

skip() {
  echo "vm: skipped: $*"
  exit 0
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
[[ -x /bin/busybox ]] && ! ldd /bin/busybox >/dev/null 2>&1 || skip "busybox-static is not installed"
command -v depmod >/dev/null || skip "kmod is not installed"
for b in bin/velmora bin/velmora-agent bin/velmora-sim tests/vm_tests; do
  [[ -x $build/$b ]] || skip "$build/$b is not built"
done

# --- the kernel: the package linux-image-amd64 points at, unpacked once and trimmed ---
mkdir -p "$cache"
modules=(virtio_pci 9pnet_virtio 9p uhid)
generic=(hid-generic)
logitech=(hid-logitech-dj hid-logitech-hidpp)
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1 || true)
if [[ -n $package && ! -f $cache/$package/vmlinuz ]]; then
  work=$(mktemp -d "$cache/.unpack.XXXXXX")
  if (cd "$work" && apt-get download "$package" >download.log 2>&1); then
    dpkg -x "$work"/*.deb "$work/root"
    version=$(ls "$work/root/lib/modules")
    depmod -b "$work/root" "$version"
    mkdir -p "$work/kernel/modules"
    cp "$work/root/boot/vmlinuz-$version" "$work/kernel/vmlinuz"
    for set in base generic logitech; do
      case $set in
        base) wanted=("${modules[@]}") ;;
        generic) wanted=("${generic[@]}") ;;
        logitech) wanted=("${logitech[@]}") ;;
      esac
      : >"$work/kernel/modules/$set.list"
      for m in "${wanted[@]}"; do
        modprobe -d "$work/root" -S "$version" --show-depends "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p' |
          while read -r ko; do
            cp -n "$ko" "$work/kernel/modules/"
            name=$(basename "$ko")
            grep -qx "$name" "$work/kernel/modules/$set.list" || echo "$name" >>"$work/kernel/modules/$set.list"
          done
      done
    done
    rm -rf "$cache/$package"
    mv "$work/kernel" "$cache/$package"
    # Older kernels are of no further use.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'linux-image-*' ! -name "$package" -exec rm -rf {} +
  else
    echo "vm: cannot download $package: $(tail -n 1 "$work/download.log")" >&2
  fi
  rm -rf "$work"
fi
kernel_dir=$(find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'linux-image-*' | sort | tail -n 1)
[[ -n $kernel_dir && -f $kernel_dir/vmlinuz ]] || skip "no Debian kernel package could be fetched"

# --- the initramfs: busybox, the modules, the libraries the test programs load ---
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,etc,modules}
cp /bin/busybox "$root/bin/busybox"
cp scripts/vm/init "$root/init"
chmod 755 "$root/init"
cp "$kernel_dir"/modules/* "$root/modules/"
printf 'VM_TREE=%q\nVM_BUILD=%q\n' "$tree" "$build" >"$root/etc/vm.env"
# An ordinary user, to whom the kernel's hidraw nodes (0600, root's) are closed.
printf 'root:x:0:0::/root:/bin/sh\nvelmora-user:x:1000:1000::/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nvelmora-user:x:1000:\n' >"$root/etc/group"
# What the commands print through the simulator's socket, which the kernel path must match.
mkdir -p "$root/expected"
if ! VELMORA_VM_DRIVERS=record VELMORA_VM_EXPECTED="$root/expected" "$build/tests/vm_tests" \
  --gtest_brief=1 >"$work/record.log" 2>&1; then
  cat "$work/record.log" >&2
  echo "vm: 0 passed, 1 failed"
  exit 1
fi
for b in bin/velmora bin/velmora-sim bin/velmora-agent tests/vm_tests; do
  [[ -x $build/$b ]] || continue
  ldd "$build/$b" | grep -o '/[^ ]*' | while read -r lib; do
    [[ -e $root$lib ]] || cp --parents -L "$lib" "$root"
  done
done
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initrd.gz")

# --- the run ---
log=$work/console.log
cpus=$(nproc)
((cpus > 4)) && cpus=4
set +e
# TCG on as many host threads as there are vCPUs; VELMORA_VM_ACCEL=kvm asks for KVM.
accel=(-accel tcg,thread=multi)
[[ ${VELMORA_VM_ACCEL:-} == kvm ]] && accel=(-accel kvm)
timeout "$vm_timeout" qemu-system-x86_64 -machine q35 "${accel[@]}" -cpu "${VELMORA_VM_CPU:-Nehalem}" -smp "$cpus" -m 2048 \
  -nographic -no-reboot -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 tsc=reliable clocksource=tsc" \
  -virtfs "local,path=$tree,mount_tag=velmora,security_model=none,readonly=on" \
  </dev/null >"$log" 2>&1 &
qemu=$!
# A machine that has not booted in a few minutes will not: give up early.
for ((waited = 0; waited < ${VELMORA_VM_BOOT_SECONDS:-240}; waited++)); do
  grep -q 'VM-BOOTED' "$log" 2>/dev/null && break
  kill -0 "$qemu" 2>/dev/null || break
  sleep 1
done
booted=yes
grep -q 'VM-BOOTED' "$log" 2>/dev/null || { booted=no && kill "$qemu" 2>/dev/null; }
wait "$qemu"
qemu_status=$?
set -e
tr -d '\r' <"$log" >"$log.txt"
cp "$log.txt" "$build/vm-console.log"
if ! grep -q 'VM-BOOTED' "$log.txt"; then
  tail -n 20 "$log.txt" >&2
  [[ $booted == no ]] && skip "the virtual machine did not boot within ${VELMORA_VM_BOOT_SECONDS:-240} s"
  skip "the virtual machine did not start (qemu status $qemu_status)"
fi
grep -E '^(\[|vm-figure|vm:)' "$log.txt" | grep -vE '^\[ +(RUN|OK) +\]' || true
passed=0 failed=0
for phase in generic logitech; do
  section=$(sed -n "/^VM-PHASE-START $phase\$/,/^VM-PHASE-END $phase /p" "$log.txt")
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' <<<"$section" | tail -n 1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' <<<"$section" | tail -n 1)
  if ! grep -q "^VM-PHASE-END $phase status=0" <<<"$section"; then
    [[ -n $f ]] || f=1
    echo "-- vm phase $phase failed:" >&2
    # A sanitizer's report begins far above the tail: its first lines say what went wrong.
    grep -m 1 -A 40 'ERROR: AddressSanitizer\|runtime error:' <<<"$section" >&2 || true
    tail -n 60 <<<"$section" >&2
  fi
  passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0}))
done
echo "vm: $passed passed, $failed failed"
((failed == 0))
