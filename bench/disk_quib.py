"""quib with one formatted storage and the Berkeley DB index, for the
benches that exercise the disk (soak.py, disk_hits.py)."""
import os
import re
import subprocess

from run import free_port


def parse_bytes(text):
    m = re.fullmatch(r"(\d+)([kmg]?)", text.lower())
    return int(m.group(1)) << {"": 0, "k": 10, "m": 20, "g": 30}[m.group(2)]


def start_quib_with_storage(qd, build, port, mem_max, storage_size, extra="", env=None, args=()):
    """Writes the configuration in qd, formats the storage and starts quib
    (mem_max in bytes, lo_mark at 3/4 of it; storage_size as configured)."""
    os.makedirs(os.path.join(qd, "modules"), exist_ok=True)
    os.symlink(os.path.join(build, "modules", "qbdbberk.so"), os.path.join(qd, "modules", "qbdbberk.so"))
    conf = os.path.join(qd, "quib.cfg")
    with open(conf, "w") as f:
        f.write(f"""http_port {port}
icp_port {free_port()}
logfile {qd}/quib.log
pidfile {qd}/quib.pid
mem_max {mem_max}
lo_mark {mem_max * 3 // 4}
{extra}
group bench {{
    networks 127.0.0.0/8;
    http {{
        allow dstdomain * ;
    }}
}}
storage {{
    path {qd}/storage0;
    size {storage_size};
}}
module berkeley_db {{
dbhome {qd}/db
dbname index.db
}}
""")
    quib = os.path.join(build, "quib")
    subprocess.run([quib, "-c", conf, "-z"], cwd=qd, check=True, capture_output=True)
    return subprocess.Popen([quib, "-c", conf, *args], cwd=qd, env=env, stdout=subprocess.DEVNULL)
