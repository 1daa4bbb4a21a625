from . import chat as chat
from . import client as client
from . import exceptions as exceptions
from . import feedback as feedback
from . import models as models
from . import tenants as tenants
from . import training as training
from .chat import ChatCompletions as ChatCompletions
from .client import Trelvane as Trelvane
from .client import TrelvaneClient as TrelvaneClient
from .exceptions import AuthenticationError as AuthenticationError
from .exceptions import InvalidRequestError as InvalidRequestError
from .exceptions import RateLimitError as RateLimitError
from .exceptions import TrelvaneError as TrelvaneError
from .feedback import FeedbackManager as FeedbackManager
from .models import ChatCompletion as ChatCompletion
from .models import ChatMessage as ChatMessage
from .models import Feedback as Feedback
from .models import Tenant as Tenant
from .models import TrainingJob as TrainingJob
from .tenants import TenantManager as TenantManager
from .training import TrainingManager as TrainingManager

__version__: str
__author__: str
__email__: str

__all__ = [
    "Trelvane",
    "TrelvaneClient",
    "ChatCompletions",
    "ChatCompletion",
    "ChatMessage",
    "TenantManager",
    "Tenant",
    "FeedbackManager",
    "Feedback",
    "TrainingManager",
    "TrainingJob",
    "TrelvaneError",
    "AuthenticationError",
    "RateLimitError",
    "InvalidRequestError",
    "__version__",
]
