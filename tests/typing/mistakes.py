"""Plain mistakes that the checkers must flag, each on its own line.

The comment on a line names the error codes that mypy and the rules that
pyright must report there (several in one pair of brackets, separated by
blanks), and no other line may draw an error. The program is
only checked, never run.
"""

from typing import Any

from trelvane_sdk import ChatCompletions, RateLimitError, TenantManager, TrelvaneClient
from trelvane_sdk.models import ChatMessage


def mistakes(client: TrelvaneClient) -> None:
    client.list_model()  # expect: mypy[attr-defined] pyright[reportAttributeAccessIssue]
    client.tenants.create(name=123)  # expect: mypy[arg-type] pyright[reportArgumentType]
    TrelvaneClient(api_keys="k")  # expect: mypy[call-arg] pyright[reportCallIssue]
    message = client.chat.completions.create(model="m", messages=[]).choices[0].message
    print(message.contents)  # expect: mypy[attr-defined] pyright[reportAttributeAccessIssue]


def more_mistakes(client: TrelvaneClient, error: RateLimitError) -> None:
    ChatMessage(role="user")  # expect: mypy[call-arg] pyright[reportCallIssue]
    stream = client.chat.completions.create(model="m", messages=[], stream=True)
    print(stream.choices)  # expect: mypy[attr-defined] pyright[reportAttributeAccessIssue]
    reply = client.chat.completions.create(model="m", messages=[])
    print(reply.usage.total_tokens)  # expect: mypy[union-attr] pyright[reportOptionalMemberAccess]
    print(error.retry_after + 1)  # expect: mypy[operator] pyright[reportOptionalOperand]
    client.training.get_logs("j", tail="5")  # expect: mypy[arg-type] pyright[reportArgumentType]


def in_a_with_block() -> None:
    with TrelvaneClient(api_key="k") as client:
        client.list_model()  # expect: mypy[attr-defined] pyright[reportAttributeAccessIssue]
        client.tenants.get(tenant_id=None)  # expect: mypy[arg-type] pyright[reportArgumentType]


def beyond_the_wider_kinds(client: TrelvaneClient) -> None:
    # The stubs accept what the methods take, and no more.
    create = client.chat.completions.create
    # A call that matches no overload: pyright names the call and the argument.
    create("m", "hello")  # expect: mypy[arg-type] pyright[reportCallIssue reportArgumentType]
    create("m", [("u",)])  # expect: mypy[list-item] pyright[reportCallIssue reportArgumentType]
    TrelvaneClient(verify_ssl=1.5)  # expect: mypy[arg-type] pyright[reportArgumentType]
    TrelvaneClient(timeout="60")  # expect: mypy[arg-type] pyright[reportArgumentType]
    client.training.upload_dataset("d", 2.5)  # expect: mypy[arg-type] pyright[reportArgumentType]
    TenantManager(object())  # expect: mypy[arg-type] pyright[reportArgumentType]
    ChatCompletions(WholeOnly())  # expect: mypy[arg-type] pyright[reportArgumentType]


class WholeOnly:
    """A client for whole answers only: the chat namespace streams too."""

    def _request(self, **keywords: Any) -> Any:
        return keywords
