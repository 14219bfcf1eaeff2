"""Public Yandex Disk links resolved to direct download addresses.

Only https is spoken, both for the public link and for the address the disk gives back.
`API_HOST` names the disk's API host (a test points it at a server of its own).
"""

from urllib.parse import urlsplit

API_HOST = "cloud-api.yandex.net"
# Seconds to wait for the connection and for the answer.
TIMEOUT = (30.0, 60.0)


def _https(address, what):
    if not isinstance(address, str) or urlsplit(address).scheme != "https" or not urlsplit(address).hostname:
        raise ValueError(f"{what} must be an https address, not {address!r}")
    return address


def get_real_direct_link(public_link: str) -> str:
    """The direct download address of the file that a public Yandex Disk link shares."""
    import requests

    _https(public_link, "A public link")
    response = requests.get(
        f"https://{API_HOST}/v1/disk/public/resources/download",
        params={"public_key": public_link},
        timeout=TIMEOUT,
    )
    response.raise_for_status()
    data = response.json()
    href = data.get("href") if isinstance(data, dict) else None
    return _https(href, "The download address given for the link")
